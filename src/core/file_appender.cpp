// SPDX-License-Identifier: Apache-2.0
#include "core/file_appender.h"

#include "core/byte_text.h"

namespace pbx {

FileAppender::FileAppender(const char* path) : file_(Sys().openShared(path)), ok_(opened()) {
  if (ok_) ok_ = Sys().seekEnd(file_);
}

FileAppender::~FileAppender() {
  Finish();
}

void FileAppender::Put(char c) {
  if (!ok_) return;
  if (used_ == sizeof buffer_) Flush();
  buffer_[used_++] = c;
}

void FileAppender::Put(std::string_view text) {
  for (const char c : text)
    Put(c);
}

void FileAppender::Put(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes)
    Put(static_cast<char>(b));
}

void FileAppender::PutHex(std::uint8_t byte) {
  const auto digits = HexDigitsOf(byte);
  Put(digits[0]);
  Put(digits[1]);
  Put(' ');
}

void FileAppender::Flush() {
  if (ok_ && used_ > 0) ok_ = Sys().write(file_, buffer_, used_);
  used_ = 0;
}

bool FileAppender::Finish() {
  if (file_ == kNoFile) return ok_;
  Flush();
  Sys().close(file_);
  file_ = kNoFile;
  return ok_;
}

}  // namespace pbx
