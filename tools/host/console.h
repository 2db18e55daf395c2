// What the operator sees: the driver's log lines, each with its time, and one
// status line kept at the bottom of a terminal. On a terminal the status line is
// redrawn in place and fitted to the terminal's width (read again at each redraw,
// so a resized window is followed); into a file or pipe (a service's journal)
// there is no status line at all, only the lines.
#pragma once

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace pbx::host {

// One field of the status line, in a long and a short wording. When even the short
// words do not fit, fields are dropped, the highest drop rank first; rank 0 is
// never dropped.
struct StatusField {
  std::string longText;
  std::string shortText;
  int dropRank = 0;
};

// The status line for a width: the long words, else the short ones, else the short
// ones without the fields dropped first; cut to the width as a last resort.
std::string FitStatus(const std::vector<StatusField>& fields, std::size_t width);
// The long words, joined: the status line where no width limits it.
std::string FullStatus(const std::vector<StatusField>& fields);

class Console {
 public:
  explicit Console(std::FILE* out = stdout);

  void Line(const std::string& text);
  void Status(const std::vector<StatusField>& fields);
  // Writes the status line in full as a line of its own (on a terminal only).
  void Flush();
  bool terminal() const { return terminal_; }
  bool quiet = false;  // log lines not printed (the smoke test, a report)

 private:
  void DrawStatus();
  std::size_t Width() const;

  std::mutex mutex_;
  std::FILE* out_;
  bool terminal_;
  std::vector<StatusField> status_;
};

}  // namespace pbx::host
