// SPDX-License-Identifier: Apache-2.0
#include "serial_stand_in.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>

extern "C" {
#if PBX_STAND_IN_LXSTAT
int __real___lxstat(int version, const char* path, struct stat* st);
#else
int __real_lstat(const char* path, struct stat* st);
#endif
ssize_t __real_readlink(const char* path, char* buffer, size_t size);
int __real_ioctl(int fd, unsigned long request, void* argument);
}

namespace pbx::host::test {
namespace {

struct State {
  std::mutex mutex;
  std::string device;  // /dev/pts/N while a stand-in lives, else empty
  int modemLines = 0;
};

State& Shared() {
  static State state;
  return state;
}

// "/sys/class/tty/pts/N", the entry libserialport looks for.
bool IsClassEntry(const char* path) {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  return !s.device.empty() && path == "/sys/class/tty/" + s.device.substr(5);
}

bool IsStandInFd(int fd) {
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = __real_readlink(proc.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  return !s.device.empty() && s.device == link;
}

}  // namespace

SerialStandIn::SerialStandIn(std::string device) {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  s.device = std::move(device);
  s.modemLines = 0;
}

SerialStandIn::~SerialStandIn() {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  s.device.clear();
}

int SerialStandIn::ModemLines() {
  State& s = Shared();
  std::lock_guard lock(s.mutex);
  return s.modemLines;
}

}  // namespace pbx::host::test

using pbx::host::test::IsClassEntry;
using pbx::host::test::IsStandInFd;
using pbx::host::test::Shared;

extern "C" {

// The class entry is a link, as the kernel's are.
static int StandInLink(struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFLNK | 0777;
  return 0;
}

#if PBX_STAND_IN_LXSTAT
int __wrap___lxstat(int version, const char* path, struct stat* st) {
  return IsClassEntry(path) ? StandInLink(st) : __real___lxstat(version, path, st);
}
#else
int __wrap_lstat(const char* path, struct stat* st) {
  return IsClassEntry(path) ? StandInLink(st) : __real_lstat(path, st);
}
#endif

// An on-board port's entry points into the platform's devices (not "virtual").
ssize_t __wrap_readlink(const char* path, char* buffer, size_t size) {
  if (!IsClassEntry(path)) return __real_readlink(path, buffer, size);
  constexpr std::string_view kTarget = "../../devices/platform/serial-stand-in/tty/pts";
  const std::size_t n = std::min(size, kTarget.size());
  std::memcpy(buffer, kTarget.data(), n);
  return static_cast<ssize_t>(n);
}

int __wrap_ioctl(int fd, unsigned long request, void* argument) {
  const bool modem =
      request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
  if (!modem || !IsStandInFd(fd)) return __real_ioctl(fd, request, argument);
  auto& s = Shared();
  std::lock_guard lock(s.mutex);
  int& bits = *static_cast<int*>(argument);
  if (request == TIOCMGET) bits = s.modemLines;
  if (request == TIOCMSET) s.modemLines = bits;
  if (request == TIOCMBIS) s.modemLines |= bits;
  if (request == TIOCMBIC) s.modemLines &= ~bits;
  return 0;
}

}  // extern "C"
