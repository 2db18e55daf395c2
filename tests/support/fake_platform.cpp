// SPDX-License-Identifier: Apache-2.0
#include "fake_platform.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace pbx::test {
namespace {

FakePlatform* current = nullptr;
thread_local ThreadClock* threadClock = nullptr;

}  // namespace

bool Fault::Trip() {
  ++calls;
  bool fail = false;
  if (countdown > 0) {
    fail = --countdown == 0;
    if (fail && persistent) countdown = -1;
  } else if (countdown < 0) {
    fail = true;
  }
  if (fail) ++failures;
  return fail;
}

std::int64_t LocalMs(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  const sys_days days{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                      std::chrono::day{static_cast<unsigned>(day)}};
  return (static_cast<std::int64_t>(days.time_since_epoch().count()) * 86400 + hour * 3600 +
          minute * 60 + second) *
         1000;
}

DateParts PartsOfMs(std::int64_t ms) {
  using namespace std::chrono;
  std::int64_t seconds = ms / 1000;
  if (ms < 0 && ms % 1000 != 0) --seconds;
  std::int64_t days = seconds / 86400;
  std::int64_t secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(secondOfDay / 3600),
          static_cast<int>(secondOfDay / 60 % 60),
          static_cast<int>(secondOfDay % 60)};
}

FakePlatform::FakePlatform()
    : table_{.sleepMs = SleepMs,
             .raiseTimerResolution = RaiseTimer,
             .restoreTimerResolution = RestoreTimer,
             .localNow = LocalNow,
             .executableDirectory = ExecutableDirectory,
             .pathSeparator = '/',
             .traceFailureOncePerStretch = false,
             .openShared = OpenShared,
             .seekEnd = SeekEnd,
             .write = Write,
             .close = Close,
             .environment = Environment,
             .environmentPath = Environment,
             .allocate = Allocate,
             .release = Release} {
  if (current != nullptr) throw std::logic_error("one FakePlatform at a time");
  current = this;
  InstallPlatform(&table_);
}

FakePlatform::~FakePlatform() {
  InstallPlatform(nullptr);
  current = nullptr;
  for (auto& [block, size] : blocks_)
    std::free(block);
}

FakePlatform& FakePlatform::Current() {
  return *current;
}

std::mutex FakePlatform::lock_;

ThreadClock::ThreadClock(std::int64_t startMs) : nowMs(startMs) {
  threadClock = this;
}

ThreadClock::~ThreadClock() {
  threadClock = nullptr;
}

std::int64_t& FakePlatform::Clock() {
  return threadClock != nullptr ? threadClock->nowMs : current->nowMs;
}

std::string FakePlatform::File(const std::string& path) const {
  const auto it = files.find(path);
  return it == files.end() ? std::string{} : it->second;
}

void FakePlatform::SleepMs(std::uint32_t ms) {
  const std::lock_guard guard(lock_);
  if (current->timerRaised <= 0) ++current->sleepsAtTheDefaultTick;
  Clock() += ms;
  current->sleptMs += ms;
  if (current->recordSleeps) current->sleeps.push_back(ms);
}

void FakePlatform::RaiseTimer() {
  const std::lock_guard guard(lock_);
  ++current->timerRaised;
  ++current->timerRaises;
}

void FakePlatform::RestoreTimer() {
  const std::lock_guard guard(lock_);
  --current->timerRaised;
}

DateParts FakePlatform::LocalNow() {
  const std::lock_guard guard(lock_);
  return PartsOfMs(Clock());
}

const char* FakePlatform::ExecutableDirectory() {
  return current->executableDirectory.c_str();
}

FileHandle FakePlatform::OpenShared(const char* path) {
  const std::lock_guard guard(lock_);
  if (current->openFault.Trip()) {
    current->fileFaults.push_back({"open", path});
    return kNoFile;
  }
  current->files[path];  // created when missing, never truncated
  const FileHandle handle = current->nextHandle_++;
  current->open_[handle] = {path};
  return handle;
}

bool FakePlatform::SeekEnd(FileHandle file) {
  const std::lock_guard guard(lock_);
  const auto it = current->open_.find(file);
  if (it == current->open_.end()) return false;
  if (current->seekFault.Trip()) {
    current->fileFaults.push_back({"seek", it->second.path});
    return false;
  }
  return true;
}

bool FakePlatform::Write(FileHandle file, const void* bytes, std::size_t count) {
  const std::lock_guard guard(lock_);
  const auto it = current->open_.find(file);
  if (it == current->open_.end()) return false;
  std::string& content = current->files[it->second.path];
  if (current->writeFault.Trip()) {
    current->fileFaults.push_back({"write", it->second.path});
    if (current->tornWrites) content.append(static_cast<const char*>(bytes), count / 2);
    return false;
  }
  content.append(static_cast<const char*>(bytes), count);
  return true;
}

void FakePlatform::Close(FileHandle file) {
  const std::lock_guard guard(lock_);
  current->open_.erase(file);
}

std::size_t FakePlatform::Environment(const char* name, char* buffer, std::size_t size) {
  const std::lock_guard guard(lock_);
  const auto it = current->environment.find(name);
  return it == current->environment.end() ? kNotSet : CopyOut(it->second, buffer, size);
}

void* FakePlatform::Allocate(std::size_t bytes) {
  const std::lock_guard guard(lock_);
  if (current->allocFault.Trip()) {
    current->refusedAllocations.push_back(bytes);
    return nullptr;
  }
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  current->blocks_[block] = bytes;
  ++current->liveBlocks;
  current->liveBytes += static_cast<std::int64_t>(bytes);
  ++current->allocations;
  return block;
}

void FakePlatform::Release(void* block) {
  const std::lock_guard guard(lock_);
  if (block == nullptr) return;
  const auto it = current->blocks_.find(block);
  if (it == current->blocks_.end()) std::abort();  // not ours: a driver fault
  --current->liveBlocks;
  current->liveBytes -= static_cast<std::int64_t>(it->second);
  current->blocks_.erase(it);
  std::free(block);
}

}  // namespace pbx::test
