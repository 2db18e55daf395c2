// SPDX-License-Identifier: Apache-2.0
// The command-line options both line-rate programs take.
#pragma once

#include <cstdlib>
#include <string>

namespace pbx::bench {

struct LineOptions {
  int baud = 9600;
  double seconds = 40;  // the measured window (or the idle run with --idle)
  double warmup = 3;
  int readTimeoutMs = 250;
  bool idle = false;
};

// Takes `--name value` when it is one of the shared options; false otherwise.
inline bool TakeLineOption(const std::string& name, const char* value, LineOptions& o) {
  if (name == "--baud") {
    o.baud = std::atoi(value);
    if (o.baud <= 0) o.baud = 9600;
  } else if (name == "--seconds") {
    o.seconds = std::atof(value);
  } else if (name == "--warmup") {
    o.warmup = std::atof(value);
  } else if (name == "--read-timeout") {
    o.readTimeoutMs = std::atoi(value);
  } else if (name == "--idle") {
    o.idle = true;
    o.seconds = std::atof(value);
  } else {
    return false;
  }
  return true;
}

}  // namespace pbx::bench
