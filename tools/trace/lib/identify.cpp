// SPDX-License-Identifier: Apache-2.0
#include "identify.h"

#include <array>
#include <string_view>

#include "dump_file.h"
#include "line_reader.h"
#include "trace_file.h"

namespace pbxtrace {

namespace {

constexpr size_t kSniff = 4096;

struct Magic {
  std::string_view bytes;
  const char* name;
};

constexpr std::array kMagics{
    Magic{"\x7f"
          "ELF",
          "an ELF program"},
    Magic{"MZ", "a Windows program"},
    Magic{"%PDF", "a PDF document"},
    Magic{"PK\x03\x04", "a zip archive"},
    Magic{"\x1f\x8b", "a gzip file"},
    Magic{"BZh", "a bzip2 file"},
    Magic{"\xfd"
          "7zXZ",
          "an xz file"},
    Magic{"SQLite format 3", "an SQLite database"},
    Magic{"\xd4\xc3\xb2\xa1", "a pcap capture"},
    Magic{"\x0a\x0d\x0d\x0a", "a pcapng capture"},
    Magic{"\x89PNG", "a PNG image"},
    Magic{"\xff\xd8\xff", "a JPEG image"},
};

bool Text(std::string_view head) {
  size_t odd = 0;
  for (unsigned char c : head) {
    const bool plain = c >= 0x20 || c == '\t' || c == '\r' || c == '\n' || c == '\f';
    if (!plain || c == 0x7f) ++odd;
  }
  return odd * 100 <= head.size();
}

}  // namespace

Identity IdentifyTrace(std::istream& in) {
  LineJoiner lines(in);
  bool any = false;
  for (JoinedLine line; lines.Next(line);) {
    any = any || line.length > 0 || line.ended;
    if (!line.tooLong() && ReadColumns(line.text)) return {FileKind::kTrace, ""};
  }
  return {any ? FileKind::kOther : FileKind::kEmpty, any ? "" : "empty"};
}

Identity IdentifyDump(std::istream& in) {
  DumpReader reader(in);
  bool any = false;
  for (DumpItem item; reader.Next(item);) {
    any = true;
    if (item.entry) return {FileKind::kDump, ""};
  }
  return {any ? FileKind::kOther : FileKind::kEmpty, any ? "" : "empty"};
}

std::string LooksLike(std::istream& in) {
  std::string head(kSniff, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  if (head.empty()) return "empty";
  for (const Magic& m : kMagics) {
    if (head.starts_with(m.bytes)) return m.name;
  }
  if (!Text(head)) return "binary data";
  return "text, but no line of it is a trace line and no part of it a dump entry";
}

}  // namespace pbxtrace
