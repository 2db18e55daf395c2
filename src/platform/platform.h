// SPDX-License-Identifier: Apache-2.0
// The driver's only way to the operating system: a small table of functions.
//
// Everything outside src/platform/ reaches sleeping, the clock, the executable's
// directory, shared files and heap memory through Sys(), never through an OS call
// of its own. The system table is chosen when the library is built (POSIX or
// Win32); tests install a table of their own (a virtual clock that sleeping
// advances, files and allocations that fail on demand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pbx {

// Components of a date-time, as the calendar shows them.
struct DateParts {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// An open file; kNoFile when opening failed.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// What an environment call returns for a setting that is not set.
inline constexpr std::size_t kNotSet = static_cast<std::size_t>(-1);

// Paths are narrow texts in the platform's own form: the bytes the POSIX system
// has, UTF-8 on Windows (where the table speaks UTF-16 to the system, so a
// directory with letters outside the ANSI code page works too).
struct Platform {
  // Blocks the calling thread for the given milliseconds.
  void (*sleepMs)(std::uint32_t ms);
  // Asks the system for sleeps as exact as it can give, for the length of a run,
  // and gives the request back. Every raise is followed by one restore. Where
  // sleeping is exact anyway these do nothing.
  void (*raiseTimerResolution)();
  void (*restoreTimerResolution)();
  // The current local date and time, in whole seconds.
  DateParts (*localNow)();
  // The directory of the host process's executable, without a trailing
  // separator; the current directory (".") when it cannot be found. The text
  // stays valid for the life of the process.
  const char* (*executableDirectory)();
  // The separator between a directory and a file name.
  char pathSeparator;
  // Whether a stretch of trace lines that fail one after another is logged once
  // (Windows, where a program that holds the file without write sharing fails
  // every line while it holds it) or each failed line (POSIX, as ever).
  bool traceFailureOncePerStretch;
  // Opens a file for reading and appending, shared with other readers and
  // writers (and, where the system has it, with renaming and deleting), created
  // when missing and never truncated: each write goes to the end of the file in
  // one step, whoever else writes to it. A file another program holds without
  // write sharing is tried again for a few milliseconds. kNoFile on failure.
  FileHandle (*openShared)(const char* path);
  // Moves to the end of the file. False on failure.
  bool (*seekEnd)(FileHandle file);
  // Writes all the bytes at the current position. False on failure.
  bool (*write)(FileHandle file, const void* bytes, std::size_t count);
  void (*close)(FileHandle file);
  // The value of an environment setting: as many of its bytes as fit are copied
  // into `buffer` (at most size - 1, then a terminator; nothing when size is 0)
  // and its whole length is returned, or kNotSet. A length of size or more means
  // the value was cut. `environment` reads a text in the system's narrow code
  // page, `environmentPath` a setting that names a directory, as a path.
  std::size_t (*environment)(const char* name, char* buffer, std::size_t size);
  std::size_t (*environmentPath)(const char* name, char* buffer, std::size_t size);
  // Heap memory for the driver's own blocks; null when none can be had.
  void* (*allocate)(std::size_t bytes);
  void (*release)(void* block);
};

// Copies a setting's value out as the environment calls do: for the tables.
inline std::size_t CopyOut(std::string_view value, char* buffer, std::size_t size) {
  if (size > 0) {
    const std::size_t n = value.size() < size ? value.size() : size - 1;
    value.copy(buffer, n);
    buffer[n] = '\0';
  }
  return value.size();
}

// The table in use.
const Platform& Sys();

// The table of the operating system the library was built for.
const Platform& SystemPlatform();

// Replaces the table in use (tests only); null restores the system table. Not
// thread-safe: install before any run starts.
void InstallPlatform(const Platform* platform);

// Conveniences over the table.
inline void SleepMs(std::uint32_t ms) {
  Sys().sleepMs(ms);
}

}  // namespace pbx
