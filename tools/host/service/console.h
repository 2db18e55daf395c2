// SPDX-License-Identifier: Apache-2.0
// What the operator sees: the driver's log lines, each with its time, and one
// status line kept at the bottom of a terminal. On a terminal the status line is
// redrawn in place and fitted to the terminal's width (read again at each redraw,
// so a resized window is followed); into a file or pipe (a service's journal)
// there is no status line at all, only the lines. When the stream is systemd's
// journal (JOURNAL_STREAM names it), every line starts with its syslog priority,
// "<3>" to "<7>", which the journal takes off and keeps as the line's priority.
#pragma once

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>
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

// Syslog priorities of the lines.
enum class Priority : int {
  kError = 3,    // a store failure, a driver error: something is lost or stops
  kWarning = 4,  // the link not answering, a broken packet, a port that went away
  kNotice = 5,   // a run of the driver ended and starts again
  kInfo = 6,     // records, commands, the link's progress
  kDebug = 7,    // the idle poll
};

// Whether fd is the stream JOURNAL_STREAM ("<device>:<inode>", as systemd sets it
// for a service's stdout and stderr) names; false when it is null or names another.
bool IsJournalStream(int fd, const char* journalStream);

// The priority of one of pbxhost's own lines on stderr (the checks before a run):
// a note, a warning or a wait are not errors; the rest are.
Priority StderrLinePriority(std::string_view line);

// A stream buffer that writes each line to `out` with the priority prefix
// StderrLinePriority gives it: stderr when it is the journal.
class JournalLines : public std::streambuf {
 public:
  explicit JournalLines(std::streambuf* out) : out_(out) {}
  ~JournalLines() override;

 protected:
  int overflow(int c) override;
  int sync() override;

 private:
  std::streambuf* out_;
  std::string line_;
};

class Console {
 public:
  // Onto out; the journal's priority prefixes when JOURNAL_STREAM names out.
  explicit Console(std::FILE* out = stdout);
  Console(std::FILE* out, const char* journalStream);

  void Line(const std::string& text, Priority priority = Priority::kInfo);
  void Status(const std::vector<StatusField>& fields);
  // Writes the status line in full as a line of its own (on a terminal only).
  void Flush();
  bool terminal() const { return terminal_; }
  bool journal() const { return journal_; }
  bool quiet = false;  // log lines not printed (the smoke test, a report)

 private:
  void DrawStatus();
  std::size_t Width() const;

  std::mutex mutex_;
  std::FILE* out_;
  bool terminal_;
  bool journal_;
  std::vector<StatusField> status_;
};

}  // namespace pbx::host
