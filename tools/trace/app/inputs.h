// SPDX-License-Identifier: Apache-2.0
// The files given to pbxtrace, checked before any is read for its content: each exists
// and is what the command reads, or the command stops with one line saying why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trace/lib/identify.h"

namespace pbxtrace {

struct Input {
  std::string path;
  std::optional<int64_t> day;  // the first line's day, days since 1970-01-01
  std::string dateFrom;        // where the day came from, when not from the name
};

// A refusal: the exit code and the line that says why (without "pbxtrace: ").
struct Refusal {
  int code = 0;
  std::string why;
};

// Exists and can be read: nullopt, or why not (66).
std::optional<Refusal> CheckReadable(const std::string& path);
// Is what `want` names (a trace or a dump file), or why not (65), naming what it looks
// like.
std::optional<Refusal> CheckKind(const std::string& path, FileKind want);
// Traces, each with its day: from its name, else `date` (--date), else, when findDay,
// what its clock settings and records say.
std::optional<Refusal> OpenTraces(const std::vector<std::string>& paths,
                                  std::optional<int64_t> date, bool findDay,
                                  std::vector<Input>& inputs);

// Prints the refusal and gives its code.
int Refuse(const Refusal& refusal);

}  // namespace pbxtrace
