// SPDX-License-Identifier: Apache-2.0
// The POSIX table: nanosleep, localtime_r, /proc/self/exe and open(2).
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix_paths.h"

namespace pbx {
namespace {

void SleepMilliseconds(std::uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

DateParts LocalNow() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     local.tm_sec};
}

const char* ExecutableDirectory() {
  // The executable does not move while the process runs: found once.
  static const std::string directory = DirectoryOf(ReadLinkTarget("/proc/self/exe"));
  return directory.c_str();
}

// O_APPEND: every write lands at the end of the file as it is at that moment, in
// one step, so two runs (or two processes) appending to one file never overwrite
// each other's lines.
FileHandle OpenShared(const char* path) {
  const int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  return fd < 0 ? kNoFile : static_cast<FileHandle>(fd);
}

bool SeekEnd(FileHandle file) {
  return lseek(static_cast<int>(file), 0, SEEK_END) >= 0;
}

bool WriteAll(FileHandle file, const void* bytes, std::size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    const ssize_t n = ::write(static_cast<int>(file), p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

void Close(FileHandle file) {
  ::close(static_cast<int>(file));
}

// Texts and paths alike are the bytes the environment holds.
std::size_t Environment(const char* name, char* buffer, std::size_t size) {
  const char* value = std::getenv(name);
  return value == nullptr ? kNotSet : CopyOut(value, buffer, size);
}

// nanosleep keeps to the microsecond: no timer to raise.
void KeepTimerResolution() {}

void* Allocate(std::size_t bytes) {
  return std::malloc(bytes == 0 ? 1 : bytes);
}
void Release(void* block) {
  std::free(block);
}

constexpr Platform kPosix{
    .sleepMs = SleepMilliseconds,
    .raiseTimerResolution = KeepTimerResolution,
    .restoreTimerResolution = KeepTimerResolution,
    .localNow = LocalNow,
    .executableDirectory = ExecutableDirectory,
    .pathSeparator = '/',
    .traceFailureOncePerStretch = false,
    .openShared = OpenShared,
    .seekEnd = SeekEnd,
    .write = WriteAll,
    .close = Close,
    .environment = Environment,
    .environmentPath = Environment,
    .allocate = Allocate,
    .release = Release,
};

}  // namespace

// readlink tells only how much it wrote, so the buffer grows until the whole
// target fits: a deep install directory is never cut.
std::string ReadLinkTarget(const char* link) {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = readlink(link, path.data(), path.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string DirectoryOf(std::string path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  path.resize(slash);
  return path.empty() ? std::string("/") : path;
}

const Platform& SystemPlatform() {
  return kPosix;
}

}  // namespace pbx
