// SPDX-License-Identifier: Apache-2.0
#include "inputs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "exit_codes.h"
#include "trace/lib/trace_date.h"
#include "trace/lib/trace_file.h"

namespace pbxtrace {

namespace {

const char* KindName(FileKind kind) {
  return kind == FileKind::kTrace ? "a trace" : "a dump file (PACKET.TRC, PACKET.LONG, PACKET.BAD)";
}

const char* Reader(FileKind kind) {
  return kind == FileKind::kTrace ? "pbxtrace decode or summary" : "pbxtrace dump";
}

}  // namespace

std::optional<Refusal> CheckReadable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Refusal{exitcode::kNoInput, path + ": no such file"};
    return Refusal{exitcode::kNoInput, path + ": " + std::strerror(errno)};
  }
  if (S_ISDIR(st.st_mode)) return Refusal{exitcode::kNoInput, path + ": a directory, not a file"};
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Refusal{exitcode::kNoInput, path + ": cannot be read (" + std::strerror(errno) + ")"};
  return std::nullopt;
}

std::optional<Refusal> CheckKind(const std::string& path, FileKind want) {
  if (auto refusal = CheckReadable(path)) return refusal;
  std::ifstream in(path, std::ios::binary);
  const Identity id = want == FileKind::kTrace ? IdentifyTrace(in) : IdentifyDump(in);
  if (id.kind == want) return std::nullopt;
  std::string looks = id.looksLike;
  if (id.kind == FileKind::kOther) {
    const FileKind other = want == FileKind::kTrace ? FileKind::kDump : FileKind::kTrace;
    std::ifstream again(path, std::ios::binary);
    const Identity otherId = other == FileKind::kTrace ? IdentifyTrace(again) : IdentifyDump(again);
    if (otherId.kind == other) {
      looks = std::string(KindName(other)) + ": " + Reader(other) + " reads it";
    } else {
      std::ifstream head(path, std::ios::binary);
      looks = LooksLike(head);
    }
  }
  return Refusal{exitcode::kDataError, path + " is not " + KindName(want) + ": it is " + looks};
}

std::optional<Refusal> OpenTraces(const std::vector<std::string>& paths,
                                  std::optional<int64_t> date, bool findDay,
                                  std::vector<Input>& inputs) {
  for (const std::string& path : paths) {
    if (auto refusal = CheckKind(path, FileKind::kTrace)) return refusal;
    Input input;
    input.path = path;
    input.day = DayOfFileName(path);
    if (!input.day && date) {
      input.day = date;
      input.dateFrom = "--date";
    } else if (!input.day && findDay) {
      std::ifstream in(path, std::ios::binary);
      const TraceDay found = FindTraceDay(in, path);
      input.day = found.day;
      input.dateFrom = found.source;
    }
    inputs.push_back(std::move(input));
  }
  return std::nullopt;
}

int Refuse(const Refusal& refusal) {
  std::cerr << "pbxtrace: " << refusal.why << '\n';
  return refusal.code;
}

}  // namespace pbxtrace
