// SPDX-License-Identifier: Apache-2.0
// Appends one entry to a shared file: open, move to the end, write, close.
//
// The entry is gathered whole and written with one write, and the file is open
// for appending, so entries of two writers never tear or overwrite each other.
// (Only an entry longer than kCapacity would take more writes; the driver has
// none.) The first failure stops the entry (what was written stays) and is
// remembered; nothing is retried. Every file the driver writes is opened for one
// entry and closed at once, so other programs can read it while the link runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/platform.h"

namespace pbx {

class FileAppender {
 public:
  static constexpr std::size_t kCapacity = 8192;

  explicit FileAppender(const char* path);
  ~FileAppender();
  FileAppender(const FileAppender&) = delete;
  FileAppender& operator=(const FileAppender&) = delete;

  bool opened() const { return file_ != kNoFile; }
  // False once opening, moving to the end or a write failed.
  bool ok() const { return ok_; }

  void Put(char c);
  void Put(std::string_view text);
  void Put(std::span<const std::uint8_t> bytes);
  // The byte as two upper-case hexadecimal digits and a blank.
  void PutHex(std::uint8_t byte);
  // Writes what is gathered and closes the file; returns ok().
  bool Finish();

 private:
  void Flush();

  FileHandle file_;
  bool ok_;
  std::size_t used_ = 0;
  char buffer_[kCapacity];
};

}  // namespace pbx
