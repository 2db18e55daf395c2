// SPDX-License-Identifier: Apache-2.0
#include "host/service/console.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <numeric>
#include <string>

namespace pbx::host {

namespace {

constexpr std::size_t kDefaultWidth = 80;

std::string Join(const std::vector<StatusField>& fields, bool shortWords,
                 const std::vector<bool>& dropped) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (dropped[i]) continue;
    const std::string& text = shortWords ? fields[i].shortText : fields[i].longText;
    if (text.empty()) continue;
    if (!line.empty()) line += shortWords ? " " : " | ";
    line += text;
  }
  return line;
}

}  // namespace

std::string FitStatus(const std::vector<StatusField>& fields, std::size_t width) {
  std::vector<bool> dropped(fields.size(), false);
  std::string line = Join(fields, false, dropped);
  if (line.size() <= width) return line;
  line = Join(fields, true, dropped);
  std::vector<std::size_t> order(fields.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return fields[a].dropRank > fields[b].dropRank;
  });
  for (const std::size_t i : order) {
    if (line.size() <= width || fields[i].dropRank == 0) break;
    dropped[i] = true;
    line = Join(fields, true, dropped);
  }
  if (line.size() > width) line.resize(width);
  return line;
}

std::string FullStatus(const std::vector<StatusField>& fields) {
  return Join(fields, false, std::vector<bool>(fields.size(), false));
}

bool IsJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char end = 0;
  if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

Priority StderrLinePriority(std::string_view line) {
  if (line.find("note:") != std::string_view::npos) return Priority::kNotice;
  if (line.find("warning:") != std::string_view::npos ||
      line.find("waiting for it") != std::string_view::npos)
    return Priority::kWarning;
  return Priority::kError;
}

JournalLines::~JournalLines() {
  sync();
}

int JournalLines::overflow(int c) {
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  line_ += static_cast<char>(c);
  if (c == '\n') return sync() == 0 ? c : traits_type::eof();
  return c;
}

int JournalLines::sync() {
  if (line_.empty()) return 0;
  // Built by appending: GCC 12 warns about "<" + string in Release builds.
  std::string text("<");
  text.append(std::to_string(static_cast<int>(StderrLinePriority(line_))))
      .append(">")
      .append(line_);
  line_.clear();
  const auto n = static_cast<std::streamsize>(text.size());
  return out_->sputn(text.data(), n) == n && out_->pubsync() == 0 ? 0 : -1;
}

Console::Console(std::FILE* out) : Console(out, std::getenv("JOURNAL_STREAM")) {}

Console::Console(std::FILE* out, const char* journalStream)
    : out_(out), journal_(IsJournalStream(fileno(out), journalStream)) {
  terminal_ = !journal_ && isatty(fileno(out)) != 0;
}

void Console::Line(const std::string& text, Priority priority) {
  const std::lock_guard lock(mutex_);
  if (quiet) return;
  if (terminal_) std::fputs("\r\033[K", out_);
  if (journal_) std::fprintf(out_, "<%d>", static_cast<int>(priority));
  std::fputs(text.c_str(), out_);
  std::fputc('\n', out_);
  DrawStatus();
  std::fflush(out_);
}

void Console::Status(const std::vector<StatusField>& fields) {
  const std::lock_guard lock(mutex_);
  status_ = fields;
  DrawStatus();
  std::fflush(out_);
}

void Console::Flush() {
  const std::lock_guard lock(mutex_);
  if (!terminal_ || status_.empty()) return;
  std::fputs("\r\033[K", out_);
  std::fputs(FullStatus(status_).c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

std::size_t Console::Width() const {
  winsize size{};
  if (ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultWidth;
}

void Console::DrawStatus() {
  if (!terminal_ || status_.empty()) return;
  // One column short of the width: a line that fills the last column makes some
  // terminals wrap, and the next redraw would leave the old copy above.
  const std::size_t width = Width();
  std::fputs("\r\033[K", out_);
  std::fputs(FitStatus(status_, width > 1 ? width - 1 : width).c_str(), out_);
}

}  // namespace pbx::host
