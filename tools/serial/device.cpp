// SPDX-License-Identifier: Apache-2.0
#include "serial/device.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "serial/serial_port.h"

namespace pbx::host {

DeviceCheck CheckDevice(const std::string& path) {
  if (path.empty()) return {DeviceState::kNotTerminal, "the device path is empty"};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {DeviceState::kMissing, path + " does not exist (yet)"};
    return {DeviceState::kOther, path + ": " + std::strerror(errno)};
  }
  if (!S_ISCHR(st.st_mode)) {
    return {DeviceState::kNotTerminal, path + " is not a serial device (" +
                                           (S_ISREG(st.st_mode)   ? "a regular file"
                                            : S_ISDIR(st.st_mode) ? "a directory"
                                                                  : "not a device") +
                                           ")"};
  }
  const common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == EBUSY) return {DeviceState::kInUse, path + " is in use by another program"};
    return {DeviceState::kOther, "cannot open " + path + ": " + std::strerror(errno)};
  }
  const bool terminal = isatty(fd.get()) != 0;
  if (!terminal)
    return {DeviceState::kNotTerminal, path + " is not a terminal (not a serial port)"};
  return {DeviceState::kTerminal, {}};
}

std::optional<DeviceIdentity> IdentityOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  DeviceIdentity id;
  id.rdev = st.st_rdev;
  id.inode = st.st_ino;
  id.made = st.st_ctim;
  char name[64];
  id.pseudoTerminal = ttyname_r(fd, name, sizeof name) == 0 && IsPseudoTerminal(name);
  return id;
}

bool SameDevice(const DeviceIdentity& first, const DeviceIdentity& now) {
  if (!first.pseudoTerminal) return true;
  return now.pseudoTerminal && first.rdev == now.rdev && first.inode == now.inode &&
         first.made.tv_sec == now.made.tv_sec && first.made.tv_nsec == now.made.tv_nsec;
}

std::string DescribeProcess(pid_t pid) {
  std::string text = "process " + std::to_string(pid);
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (std::getline(comm, name) && !name.empty()) text += " (" + name + ")";
  return text;
}

namespace {

bool Alive(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

pid_t ReadPid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return static_cast<pid_t>(std::strtol(text, nullptr, 10));
}

void WritePid(int fd) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(::getpid()));
  if (::ftruncate(fd, 0) == 0 && n > 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, text, static_cast<std::size_t>(n), 0);
  }
}

}  // namespace

FileName ResolveFile(const std::string& path) {
  FileName name{path, std::nullopt, std::nullopt, std::nullopt};
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    name.resolved = real;
    std::free(real);
  }
  struct stat st {};
  if (::stat(name.resolved.c_str(), &st) == 0) {
    name.filesystem = st.st_dev;
    name.inode = st.st_ino;
    if (S_ISCHR(st.st_mode)) name.deviceNumber = st.st_rdev;
  }
  return name;
}

std::string DeviceNumberLockName(const FileName& device) {
  if (!device.deviceNumber) return {};
  return "pbxhost-tty-" + std::to_string(major(*device.deviceNumber)) + "-" +
         std::to_string(minor(*device.deviceNumber)) + ".lock";
}

std::string DatabaseLockName(const FileName& database, const std::string& tag) {
  if (!database.filesystem || !database.inode) return {};
  return "pbxhost-db-" + std::to_string(*database.filesystem) + "-" +
         std::to_string(*database.inode) + "-" + tag + ".lock";
}

std::string LockFileName(const std::string& device) {
  std::string name = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
  for (char& c : name)
    if (c == '/') c = '_';
  return "LCK.." + name;
}

DeviceLock::~DeviceLock() {
  Release();
}

common::Problem DeviceLock::Acquire(const std::string& lockDir, const std::string& device) {
  Release();
  note_.clear();
  const std::string path = lockDir + "/" + LockFileName(device);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (const common::UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        fd.valid()) {
      WritePid(fd.get());
      path_ = path;
      return std::nullopt;
    }
    if (errno != EEXIST) {
      note_ = "no lock file for " + device + " (" + path + ": " + std::strerror(errno) + ")";
      return std::nullopt;
    }
    const common::UniqueFd existing(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const pid_t holder = existing.valid() ? ReadPid(existing.get()) : 0;
    if (holder == ::getpid()) {
      path_ = path;
      return std::nullopt;
    }
    if (Alive(holder)) return DescribeProcess(holder) + " holds " + path;
    ::unlink(path.c_str());  // left by a process that is gone
  }
  return "cannot take the lock file " + path;
}

void DeviceLock::Release() {
  if (path_.empty()) return;
  if (const common::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      fd.valid() && ReadPid(fd.get()) == ::getpid())
    ::unlink(path_.c_str());
  path_.clear();
}

RunLock::Attempt RunLock::Acquire(const std::string& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return {Attempt::State::kNoFile, 0};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {Attempt::State::kHeld, ReadPid(fd.get())};
  WritePid(fd.get());
  fd_ = std::move(fd);
  return {Attempt::State::kOurs, 0};
}

}  // namespace pbx::host
