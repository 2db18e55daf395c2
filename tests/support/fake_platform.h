// SPDX-License-Identifier: Apache-2.0
// A platform for tests: a virtual clock that only sleeping (or the test) moves,
// files kept in memory, allocations counted, and any of them failing on demand.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace pbx::test {

// A fault by countdown: the Nth call fails (N = countdown); with `persistent`
// every later call fails too. countdown 0 never fails.
struct Fault {
  int countdown = 0;
  bool persistent = false;
  int calls = 0;
  int failures = 0;

  bool Trip();
  void FailNth(int n, bool always = false) {
    countdown = n;
    persistent = always;
  }
};

// Milliseconds of local wall time since 1970-01-01 00:00, and back.
std::int64_t LocalMs(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
DateParts PartsOfMs(std::int64_t ms);

class FakePlatform {
 public:
  // Installs itself as the platform in use; the destructor restores the system's.
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // The one instance installed now.
  static FakePlatform& Current();

  // Virtual time: `nowMs`, or the calling thread's own clock while it has a
  // ThreadClock.
  std::int64_t nowMs = LocalMs(2026, 12, 22, 12, 0, 0);
  void SetNow(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    nowMs = LocalMs(year, month, day, hour, minute, second);
  }
  void Advance(std::int64_t ms) { Clock() += ms; }
  static std::int64_t& Clock();
  std::int64_t sleptMs = 0;  // sum of every sleep
  std::vector<std::uint32_t> sleeps;
  bool recordSleeps = false;  // keep each sleep in `sleeps`
  // The timer's resolution: raises not yet restored, raises in all, and sleeps
  // taken while it was not raised.
  int timerRaised = 0;
  int timerRaises = 0;
  int sleepsAtTheDefaultTick = 0;

  std::string executableDirectory = "/opt/hotel";
  void SetPathSeparator(char c) { table_.pathSeparator = c; }
  // Windows' way with failed trace lines: one log line per stretch.
  void SetTraceFailureOncePerStretch(bool once) { table_.traceFailureOncePerStretch = once; }

  // Files in memory, by the path the driver opened.
  std::map<std::string, std::string> files;
  std::string File(const std::string& path) const;
  Fault openFault;
  Fault seekFault;
  Fault writeFault;
  // A write that fails still puts the first half of its bytes into the file, as a
  // disk that fills up part-way through a write does.
  bool tornWrites = false;
  // Every open, seek or write that a fault failed, in order, with its file.
  struct FileFault {
    std::string operation;  // "open", "seek" or "write"
    std::string path;
  };
  std::vector<FileFault> fileFaults;

  // Environment settings the driver may read.
  std::map<std::string, std::string> environment;

  // Heap accounting of the driver's own blocks.
  Fault allocFault;
  std::vector<std::size_t> refusedAllocations;  // the size each failed allocation asked for
  std::int64_t liveBlocks = 0;
  std::int64_t liveBytes = 0;
  std::int64_t allocations = 0;

 private:
  friend class ThreadClock;
  struct OpenFile {
    std::string path;
  };
  static void SleepMs(std::uint32_t ms);
  static void RaiseTimer();
  static void RestoreTimer();
  static DateParts LocalNow();
  static const char* ExecutableDirectory();
  static FileHandle OpenShared(const char* path);
  static bool SeekEnd(FileHandle file);
  static bool Write(FileHandle file, const void* bytes, std::size_t count);
  static void Close(FileHandle file);
  static std::size_t Environment(const char* name, char* buffer, std::size_t size);
  static void* Allocate(std::size_t bytes);
  static void Release(void* block);

  Platform table_;
  std::map<FileHandle, OpenFile> open_;
  FileHandle nextHandle_ = 3;
  std::map<void*, std::size_t> blocks_;
  // Every call of the table holds it, so runs on several threads may share the
  // platform (its files above all).
  static std::mutex lock_;
};

// Virtual time of one thread of its own, from construction to destruction: two
// runs on two threads each live at their own pace, as on two machines, while they
// share the platform's files.
class ThreadClock {
 public:
  explicit ThreadClock(std::int64_t startMs);
  ~ThreadClock();
  ThreadClock(const ThreadClock&) = delete;
  ThreadClock& operator=(const ThreadClock&) = delete;

  std::int64_t nowMs;
};

}  // namespace pbx::test
