#include "console.h"

#include <unistd.h>

namespace pbx::host {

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

void Console::Status(const std::string& text) {
  const std::lock_guard lock(mutex_);
  status_ = text;
  DrawStatus();
  std::fflush(out_);
}

void Console::Flush() {
  const std::lock_guard lock(mutex_);
  if (status_.empty()) return;
  if (terminal_) std::fputs("\r\033[K", out_);
  std::fputs(status_.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void Console::DrawStatus() {
  if (!terminal_ || status_.empty()) return;
  std::fputs("\r\033[K", out_);
  std::fputs(status_.c_str(), out_);
}

}  // namespace pbx::host
