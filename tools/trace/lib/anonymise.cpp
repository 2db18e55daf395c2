// SPDX-License-Identifier: Apache-2.0
#include "anonymise.h"

#include <sstream>

#include "dump_file.h"
#include "packets.h"
#include "trace_reader.h"

namespace pbxtrace {

namespace {

constexpr size_t kDataOffset = 15;  // preamble 7, start byte, LM 2, LM_NEG 2, block bytes 2, type
constexpr size_t kLengthOffset = 8;
constexpr size_t kStartByteOffset = 7;

uint8_t Sum(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes)
    sum = static_cast<uint8_t>(sum + b);
  return sum;
}

bool HasChecksum(Verdict v) {
  return v == Verdict::kWhole || v == Verdict::kMasked || v == Verdict::kChecksum ||
         v == Verdict::kBlock;
}

// The frame of a packet, at its place in the line's bytes.
void AnonymiseFrame(const Packet& p, std::span<uint8_t> frame, const AnonymiseOptions& options) {
  switch (p.verdict) {
    case Verdict::kStartByte:  // the byte after the preamble is any byte but 12
      MaskStray(frame.subspan(kStartByteOffset));
      return;
    case Verdict::kLengthComplement:  // LM and LM_NEG: masked they still disagree
      MaskStray(frame.subspan(kLengthOffset));
      return;
    default:
      break;
  }
  if (!p.type || frame.size() <= kDataOffset) return;
  if (!HasChecksum(p.verdict)) {
    MaskNibbles(frame.subspan(kDataOffset));  // cut short: it cannot be read
    return;
  }
  const std::span<uint8_t> data = frame.subspan(kDataOffset, frame.size() - kDataOffset - 1);
  const uint8_t before = Sum(data);
  MaskData(p.direction, *p.type, data, options);
  frame.back() = static_cast<uint8_t>(frame.back() + Sum(data) - before);
}

std::string MaskUnreadable(const JoinedLine& text) {
  std::string out(text.text);
  const size_t kept = ReadLineStart(out).Begins() ? kRawColumn : 0;
  for (size_t i = kept; i < out.size(); ++i)
    out[i] = kBlankDigit;
  out.append(text.length - text.text.size(), kBlankDigit);
  return out;
}

char MaskDumpChar(char c) {
  if (c >= '0' && c <= '9') return kBlankDigit;
  if ((c >= 'A' && c <= 'F') || c == ' ' || c == '\r' || c == '\n' || c == '.' || c == ':') {
    return c;
  }
  return '*';
}

}  // namespace

void AnonymiseBytes(const TraceLine& line, std::vector<uint8_t>& bytes,
                    const AnonymiseOptions& options) {
  size_t at = 0;
  for (const Packet& p : DecodeLine(line)) {
    if (at + p.leading + p.bytes.size() > bytes.size()) break;
    MaskStray(std::span(bytes).subspan(at, p.leading));
    at += p.leading;
    AnonymiseFrame(p, std::span(bytes).subspan(at, p.bytes.size()), options);
    at += p.bytes.size();
  }
}

std::string AnonymiseLine(const JoinedLine& text, const TraceLine& line,
                          const AnonymiseOptions& options) {
  if (!line.problem.empty()) return MaskUnreadable(text);
  std::vector<uint8_t> bytes = line.bytes;
  AnonymiseBytes(line, bytes, options);
  std::string out = FormatTraceLine(line.time, line.direction, bytes);
  out.resize(out.size() - 2);  // the CR LF
  return out;
}

void AnonymiseTrace(std::istream& in, std::ostream& out, const AnonymiseOptions& options) {
  TraceReader reader(in, "", std::nullopt);
  for (TraceLine line; reader.Next(line);) {
    out << AnonymiseLine(reader.text(), line, options);
    if (reader.text().ended) out << "\r\n";
  }
}

void AnonymiseDump(std::istream& in, std::ostream& out, const AnonymiseOptions& options) {
  DumpReader reader(in);
  for (DumpItem item; reader.Next(item);) {
    if (!item.entry) {
      for (char& c : item.bytes)
        c = MaskDumpChar(c);
      out << item.bytes;
      continue;
    }
    std::vector<uint8_t>& data = item.parsed.data;
    if (data.size() == kDumpDataBytes) {
      MaskCallRecord(data, options);
    } else {
      MaskNibbles(data);  // a short record of a type the file does not keep
    }
    out << FormatDumpEntry(item.parsed.written, data);
  }
}

std::string Anonymise(std::string_view content, const AnonymiseOptions& options) {
  std::istringstream in{std::string(content)};
  std::ostringstream out;
  AnonymiseTrace(in, out, options);
  return out.str();
}

}  // namespace pbxtrace
