#include "console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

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

Console::Console(std::FILE* out) : out_(out), terminal_(isatty(fileno(out)) != 0) {}

void Console::Line(const std::string& text) {
  const std::lock_guard lock(mutex_);
  if (quiet) return;
  if (terminal_) std::fputs("\r\033[K", out_);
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
