// SPDX-License-Identifier: Apache-2.0
// pbxtrace's subcommands, each over files already checked (inputs.h), each reading its
// input one line or entry at a time. Each returns the program's exit code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inputs.h"
#include "trace/lib/mask.h"
#include "trace/lib/output.h"

namespace pbxtrace {

// --extension, --type, --from, --to, --errors and the output options.
struct Selection {
  std::vector<std::string> extensions;
  std::vector<std::string> kinds;
  std::string from;
  std::string to;
  bool errors = false;
  std::string format = "text";
  bool noColor = false;
  bool showFile = false;
  bool showDirection = true;

  Filter MakeFilter() const;
  OutputOptions MakeOutputOptions() const;
};

int Decode(const std::vector<Input>& inputs, int64_t gapSeconds, const Selection& selection);
int Summarise(const std::vector<Input>& inputs, int64_t gapSeconds, const std::string& format);
// zone: empty for the machine's.
int Pcap(const Input& input, const std::string& out, const std::string& zone,
         const std::string& program);
int Dump(const std::vector<std::string>& files, const Selection& selection);
int Anonymise(const std::string& in, const std::string& out, const AnonymiseOptions& options);

}  // namespace pbxtrace
