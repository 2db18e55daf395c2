// What the operator sees: the driver's log lines, each with its time, and one
// status line kept at the bottom of a terminal. On a terminal the status line is
// redrawn in place; into a file or pipe it is written as its own line only when
// asked to (at a change of the link state, and at the end).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace pbx::host {

class Console {
 public:
  explicit Console(std::FILE* out = stdout);

  void Line(const std::string& text);
  void Status(const std::string& text);
  // Writes the status line as a line of its own, also when not on a terminal.
  void Flush();
  bool quiet = false;  // log lines not printed (the smoke test, a report)

 private:
  void DrawStatus();

  std::mutex mutex_;
  std::FILE* out_;
  bool terminal_;
  std::string status_;
};

}  // namespace pbx::host
