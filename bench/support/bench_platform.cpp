// SPDX-License-Identifier: Apache-2.0
#include "support/bench_platform.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/platform.h"
#include "sim/lib/records.h"

namespace pbx::bench {
namespace {

struct State {
  std::int64_t nowUs = pbxsim::MsFromDateTime({2026, 1, 5, 8, 0, 0}) * 1000;
  std::int64_t tickUs = 0;
  std::int64_t sleptMs = 0;
  std::map<std::uint32_t, BenchPlatform::SleepTotal> sleeps;
  std::string directory = ".";
  HeapCounts heap;
  std::int64_t bytesWritten = 0;
  std::int64_t filesOpened = 0;
};

State state;
Platform table;

// Every block carries its size in front of it, so release knows what it gives back.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* CountedAllocate(std::size_t bytes) {
  auto* block = static_cast<unsigned char*>(std::malloc(kHeader + (bytes == 0 ? 1 : bytes)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &bytes, sizeof bytes);
  HeapCounts& h = state.heap;
  ++h.liveBlocks;
  ++h.allocations;
  h.liveBytes += static_cast<std::int64_t>(bytes);
  if (h.liveBytes > h.peakBytes) h.peakBytes = h.liveBytes;
  return block + kHeader;
}

void CountedRelease(void* p) {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  std::size_t bytes = 0;
  std::memcpy(&bytes, block, sizeof bytes);
  --state.heap.liveBlocks;
  state.heap.liveBytes -= static_cast<std::int64_t>(bytes);
  std::free(block);
}

// The virtual clock moved on by a wait of `ms`, to the tick that ends it.
void Wait(std::int64_t ms) {
  std::int64_t due = state.nowUs + ms * 1000;
  if (state.tickUs > 0) due = (due + state.tickUs - 1) / state.tickUs * state.tickUs;
  state.nowUs = due;
}

void VirtualSleep(std::uint32_t ms) {
  const std::int64_t before = state.nowUs;
  Wait(ms);
  state.sleptMs += ms;
  BenchPlatform::SleepTotal& total = state.sleeps[ms];
  ++total.count;
  total.takenUs += state.nowUs - before;
}

DateParts VirtualNow() {
  const pbxsim::DateTime t = pbxsim::DateTimeFromMs(state.nowUs / 1000);
  return {t.year, t.month, t.day, t.hour, t.minute, t.second};
}

void SystemSleep(std::uint32_t ms) {
  state.sleptMs += ms;
  SystemPlatform().sleepMs(ms);
}

const char* Directory() {
  return state.directory.c_str();
}

FileHandle RealOpen(const char* path) {
  ++state.filesOpened;
  return SystemPlatform().openShared(path);
}
bool RealWrite(FileHandle file, const void* bytes, std::size_t count) {
  state.bytesWritten += static_cast<std::int64_t>(count);
  return SystemPlatform().write(file, bytes, count);
}

FileHandle DiscardOpen(const char*) {
  ++state.filesOpened;
  return 3;
}
bool DiscardSeek(FileHandle) {
  return true;
}
bool DiscardWrite(FileHandle, const void*, std::size_t count) {
  state.bytesWritten += static_cast<std::int64_t>(count);
  return true;
}
void DiscardClose(FileHandle) {}

}  // namespace

BenchPlatform::BenchPlatform(Files files, Clock clock, std::string directory) {
  state.directory = std::move(directory);
  state.sleeps.clear();
  table = SystemPlatform();
  table.executableDirectory = Directory;
  table.allocate = CountedAllocate;
  table.release = CountedRelease;
  UseFiles(files);
  UseClock(clock);
  InstallPlatform(&table);
}

BenchPlatform::~BenchPlatform() {
  InstallPlatform(nullptr);
}

void BenchPlatform::UseFiles(Files files) {
  const Platform& system = SystemPlatform();
  const bool real = files == Files::kReal;
  table.openShared = real ? RealOpen : DiscardOpen;
  table.seekEnd = real ? system.seekEnd : DiscardSeek;
  table.write = real ? RealWrite : DiscardWrite;
  table.close = real ? system.close : DiscardClose;
}

void BenchPlatform::UseClock(Clock clock) {
  const bool virtualTime = clock == Clock::kVirtual;
  table.sleepMs = virtualTime ? VirtualSleep : SystemSleep;
  table.localNow = virtualTime ? VirtualNow : SystemPlatform().localNow;
}

std::int64_t BenchPlatform::nowMs() {
  return state.nowUs / 1000;
}
std::int64_t BenchPlatform::nowUs() {
  return state.nowUs;
}
void BenchPlatform::SetNowMs(std::int64_t ms) {
  state.nowUs = ms * 1000;
}
void BenchPlatform::AdvanceMs(std::int64_t ms) {
  state.nowUs += ms * 1000;
}
void BenchPlatform::WaitMs(std::int64_t ms) {
  Wait(ms);
}
void BenchPlatform::UseSleepTick(std::int64_t tickUs) {
  state.tickUs = tickUs;
}
BenchPlatform::SleepTotal BenchPlatform::sleepsOf(std::uint32_t askedMs) {
  const auto it = state.sleeps.find(askedMs);
  return it == state.sleeps.end() ? SleepTotal{} : it->second;
}
std::int64_t BenchPlatform::sleptMs() {
  return state.sleptMs;
}
HeapCounts BenchPlatform::heap() {
  return state.heap;
}
void BenchPlatform::ResetPeak() {
  state.heap.peakBytes = state.heap.liveBytes;
}
std::int64_t BenchPlatform::bytesWritten() {
  return state.bytesWritten;
}
std::int64_t BenchPlatform::filesOpened() {
  return state.filesOpened;
}

std::string MakeTempDirectory(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void RemoveDirectory(const std::string& path) {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

}  // namespace pbx::bench
