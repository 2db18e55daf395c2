// SPDX-License-Identifier: Apache-2.0
// What pbxhost checks and holds around its serial device and its database: that
// the device is a terminal at all, which device it first opened (a pseudo-terminal
// whose number was given to another program is not ours any more), and the locks
// that keep a second run off the same device, database and trace file.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

#include "common/problem.h"
#include "common/unique_fd.h"

namespace pbx::host {

// How a device path looks before the first open.
enum class DeviceState { kTerminal, kMissing, kNotTerminal, kInUse, kOther };
struct DeviceCheck {
  DeviceState state;
  std::string reason;  // for anything but kTerminal
};
DeviceCheck CheckDevice(const std::string& path);

// Who a device is: its device number and inode and, for a pseudo-terminal, the
// time its node was made. The kernel gives a new pseudo-terminal the number, the
// device number and the inode of one that closed, so only that time tells a
// replacement from the original.
struct DeviceIdentity {
  dev_t rdev = 0;
  ino_t inode = 0;
  timespec made{};
  bool pseudoTerminal = false;
};
std::optional<DeviceIdentity> IdentityOf(int fd);
// A real device that comes back (an adapter plugged in again) is the same port; a
// pseudo-terminal is the same only while its node is the one first opened.
bool SameDevice(const DeviceIdentity& first, const DeviceIdentity& now);

// The process named in a lock: "process 1234 (pbxhost)".
std::string DescribeProcess(pid_t pid);

// What a path names once its links are followed: the resolved path (the path as
// given when it cannot be resolved, a device not plugged in yet), and the file's
// identity: its filesystem and inode, and for a device its device number. Two
// spellings of one device or one database file (a /dev/serial/by-id link, a
// symlinked --db, a bind mount) come out the same.
struct FileName {
  std::string resolved;
  std::optional<dev_t> filesystem;
  std::optional<ino_t> inode;
  std::optional<dev_t> deviceNumber;  // a character device's
};
FileName ResolveFile(const std::string& path);

// The name of this program's lock of a file's identity in the lock directory:
// pbxhost-tty-<major>-<minor>.lock for a device, pbxhost-db-<fs>-<inode>-<tag>.lock
// for a database (tag: the port, COM1); empty when the identity is unknown.
std::string DeviceNumberLockName(const FileName& device);
std::string DatabaseLockName(const FileName& database, const std::string& tag);

// The serial programs' lock file /run/lock/LCK..<name> holding the owner's pid
// (ten characters and a newline). A lock left by a process that is gone is taken
// over.
class DeviceLock {
 public:
  DeviceLock() = default;
  ~DeviceLock();
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  // None when the lock is ours (or the lock directory cannot hold one: then note()
  // says so); otherwise who holds it.
  common::Problem Acquire(const std::string& lockDir, const std::string& device);
  void Release();
  const std::string& path() const { return path_; }
  const std::string& note() const { return note_; }

 private:
  std::string path_;
  std::string note_;
};

// The lock file's name for a device: /dev/ttyUSB0 -> LCK..ttyUSB0, /dev/pts/3 ->
// LCK..pts_3 (one path component whatever the device path holds).
std::string LockFileName(const std::string& device);

// An advisory lock (flock) on a file that holds the owner's pid; the kernel
// releases it when the process ends, however it ends.
class RunLock {
 public:
  RunLock() = default;

  // What an attempt to take it found.
  struct Attempt {
    enum class State { kOurs, kHeld, kNoFile };
    State state = State::kNoFile;
    pid_t holder = 0;  // kHeld: the holder's pid, 0 when unknown
    bool held() const { return state == State::kHeld; }
  };
  Attempt Acquire(const std::string& path);

 private:
  common::UniqueFd fd_;  // the lock goes with it
};

}  // namespace pbx::host
