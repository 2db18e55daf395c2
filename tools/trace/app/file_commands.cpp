// SPDX-License-Identifier: Apache-2.0
// dump and anonymise: the dump files entry by entry, and a trace or dump file copied
// with its numbers rewritten.
#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include "commands.h"
#include "exit_codes.h"
#include "trace/lib/anonymise.h"
#include "trace/lib/dump_file.h"

namespace pbxtrace {

namespace {

bool SameFile(const std::string& a, const std::string& b) {
  struct stat x {};
  struct stat y {};
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

}  // namespace

int Dump(const std::vector<std::string>& files, const Selection& selection) {
  for (const std::string& file : files) {
    if (auto refusal = CheckKind(file, FileKind::kDump)) return Refuse(*refusal);
  }
  Selection s = selection;
  s.showFile = s.showFile || files.size() > 1;
  s.showDirection = false;
  const Filter filter = s.MakeFilter();
  PacketWriter writer(std::cout, s.MakeOutputOptions());
  writer.Begin();
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    DumpEntryReader reader(in);
    size_t number = 0;
    for (DumpEntry entry; reader.Next(entry);) {
      entry.number = ++number;
      const Packet p = DumpPacket(entry, file);
      if (filter.Matches(p)) writer.Write(p);
    }
  }
  writer.End();
  return exitcode::kOk;
}

int Anonymise(const std::string& in, const std::string& out, const AnonymiseOptions& options) {
  if (auto refusal = CheckReadable(in)) return Refuse(*refusal);
  const bool trace = !CheckKind(in, FileKind::kTrace);
  if (!trace) {
    if (auto refusal = CheckKind(in, FileKind::kDump)) {
      std::ifstream head(in, std::ios::binary);
      return Refuse({exitcode::kDataError,
                     in + " is neither a trace nor a dump file: it is " + LooksLike(head)});
    }
  }
  if (SameFile(in, out)) {
    return Refuse({exitcode::kUsage, out + " is " + in + " itself: give another file to write"});
  }
  std::ifstream input(in, std::ios::binary);
  std::ofstream output(out, std::ios::binary | std::ios::trunc);
  if (!output) return Refuse({exitcode::kCannotWrite, "cannot write " + out});
  if (trace) {
    AnonymiseTrace(input, output, options);
  } else {
    AnonymiseDump(input, output, options);
  }
  output.close();
  if (!output) return Refuse({exitcode::kCannotWrite, "cannot write " + out});
  return exitcode::kOk;
}

}  // namespace pbxtrace
