// SPDX-License-Identifier: Apache-2.0
// The whole run under fuzzing: Run (as the export runs it) in virtual time against
// a host whose every answer comes from the input. The input is split into three
// tapes after a header of settings:
//
//   header  16 bytes: line tape length (2), stop tape length (1), flags (1),
//           maxRetries (4), responseTimeout (4), portNumber (2), every how many
//           allocations one fails (1, 0 never), every how many file calls (1)
//   line    what ReadByte answers: a byte as it is, except the escape 0xA5 whose
//           next byte picks: 0 a literal 0xA5, 1 a time-out, 2 the abort value,
//           3 k a time-out after k * 10 s of silence, 4 t n d... a well-formed frame
//           of type t with n data bytes, anything else a read error of that value
//   stop    StopRequested: each byte b > 0 answers 0 for b calls, 0 answers 1
//   host    everything else the host decides, a byte or a few per callback:
//           WriteBytes, GetNextRequest and what it puts into the slot (any bytes
//           in any field), the post callbacks, OpenPort
//
// Whatever the input: no crash, no leak, no undefined behaviour, Run returns 0
// (after the link-end frame and the line control at 1) or -1 (after the abort of a
// clock-setting write, with nothing written after it). The run is bounded: it stops
// when the tapes are used up, or after kMaxStopCalls calls of StopRequested.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "link/frame.h"
#include "module/guarded_run.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kHeaderSize = 16;
constexpr int kMaxStopCalls = 6000;
constexpr std::int64_t kReadTimeoutMs = 200;
constexpr std::uint8_t kEscape = 0xA5;

[[noreturn]] void Fail() {
  std::abort();
}

// ---- the input ---------------------------------------------------------------

struct Tape {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;

  bool done() const { return at >= bytes.size(); }
  std::uint8_t Byte(std::uint8_t otherwise = 0) { return done() ? otherwise : bytes[at++]; }
  std::int32_t Int32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= std::uint32_t{Byte()} << (8 * i);
    return static_cast<std::int32_t>(v);
  }
  double Double() {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
      bits |= std::uint64_t{Byte()} << (8 * i);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  void Fill(void* out, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(out);
    for (std::size_t i = 0; i < n; ++i)
      p[i] = Byte();
  }
};

// ---- virtual time and a counting platform ---------------------------------------

std::int64_t nowMs = 0;
std::int64_t liveBlocks = 0;
unsigned allocations = 0, fileCalls = 0;
unsigned allocFailEvery = 0, fileFailEvery = 0;

bool FileFails() {
  return fileFailEvery != 0 && ++fileCalls % fileFailEvery == 0;
}

// 2026-12-22 12:00 plus the virtual time, on the proleptic Gregorian calendar.
pbx::DateParts LocalNow() {
  const std::int64_t seconds = 12 * 3600 + nowMs / 1000;
  const std::int64_t z = 20809 + seconds / 86400 + 719468;  // days since 1970, shifted
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  const int s = static_cast<int>(seconds % 86400);
  return {year, month, day, s / 3600, s / 60 % 60, s % 60};
}

const pbx::Platform kPlatform{
    .sleepMs = [](std::uint32_t ms) { nowMs += ms; },
    .raiseTimerResolution = [] {},
    .restoreTimerResolution = [] {},
    .localNow = LocalNow,
    .executableDirectory = [] { return "/fuzz"; },
    .pathSeparator = '/',
    .traceFailureOncePerStretch = false,
    .openShared = [](const char* path) -> pbx::FileHandle {
      if (path == nullptr || std::strlen(path) == 0) Fail();
      return FileFails() ? pbx::kNoFile : 3;
    },
    .seekEnd = [](pbx::FileHandle) { return !FileFails(); },
    .write =
        [](pbx::FileHandle, const void* bytes, std::size_t count) {
          // Touch every byte: a write from outside the driver's buffer shows.
          unsigned sum = 0;
          for (std::size_t i = 0; i < count; ++i)
            sum += static_cast<const volatile std::uint8_t*>(bytes)[i];
          (void)sum;
          return !FileFails();
        },
    .close = [](pbx::FileHandle) {},
    .environment = [](const char*, char* buffer,
                      std::size_t size) { return pbx::CopyOut("FUZZ", buffer, size); },
    .environmentPath = [](const char*, char* buffer,
                          std::size_t size) { return pbx::CopyOut("FUZZ", buffer, size); },
    .allocate = [](std::size_t n) -> void* {
      if (allocFailEvery != 0 && ++allocations % allocFailEvery == 0) return nullptr;
      ++liveBlocks;
      return std::malloc(n == 0 ? 1 : n);
    },
    .release =
        [](void* p) {
          if (p == nullptr) return;
          --liveBlocks;
          std::free(p);
        },
};

// ---- the host --------------------------------------------------------------------

struct Host {
  Tape line, stop, decide;
  std::vector<std::uint8_t> pending;  // a frame made from the line tape, being read
  std::size_t pendingAt = 0;
  int stopRun = 0;  // StopRequested answers 0 for this many more calls
  int stopCalls = 0;
  bool stopped = false;
  const HostRequest* slot = nullptr;  // the slot never moves during a run
  HostInterface* block = nullptr;

  // What the driver did last, for the checks at the end.
  std::vector<std::uint8_t> lastWrite;
  std::int32_t lastWriteResult = 0;
  int writes = 0, posts = 0, requests = 0;
  bool endedWithLineControl1 = false;
};

Host* host = nullptr;

bool IsText(const char* s, std::size_t max) {
  if (s == nullptr) return false;
  for (std::size_t i = 0; i <= max; ++i) {
    if (s[i] == '\0') return true;
  }
  return false;
}

void Called() {
  host->endedWithLineControl1 = false;
}

void SameSlot(const HostRequest* slot) {
  if (slot == nullptr) Fail();
  if (host->slot == nullptr) host->slot = slot;
  if (slot != host->slot) Fail();
}

std::int32_t ReadByte(void*, std::uint8_t* byte) {
  Called();
  Host& h = *host;
  if (h.pendingAt < h.pending.size()) {
    *byte = h.pending[h.pendingAt++];
    return 0;
  }
  if (h.line.done()) {
    nowMs += kReadTimeoutMs;
    return 1;
  }
  const std::uint8_t b = h.line.Byte();
  if (b != kEscape || h.line.done()) {
    *byte = b;
    return 0;
  }
  const std::uint8_t code = h.line.Byte();
  switch (code) {
    case 0:
      *byte = kEscape;
      return 0;
    case 1:
      nowMs += kReadTimeoutMs;
      return 1;
    case 2:
      return -99;
    case 3:
      nowMs += std::int64_t{h.line.Byte()} * 10'000;
      return 1;
    case 4: {
      const std::uint8_t type = h.line.Byte();
      std::vector<std::uint8_t> data(h.line.Byte());
      h.line.Fill(data.data(), data.size());
      h.pending.assign(pbx::kFrameOverhead + data.size(), 0);
      h.pending.resize(pbx::BuildFrame(type, data, h.pending));
      h.pendingAt = 1;
      *byte = h.pending[0];
      return 0;
    }
    default:
      nowMs += kReadTimeoutMs;
      return static_cast<std::int8_t>(code);
  }
}

std::int32_t WriteBytes(void*, const std::uint8_t* bytes, std::int32_t count) {
  Called();
  Host& h = *host;
  if (bytes == nullptr || count <= 0 || count > 1024) Fail();
  h.lastWrite.assign(bytes, bytes + count);
  ++h.writes;
  const std::uint8_t b = h.decide.Byte();
  std::int32_t r = 0;
  if (b >= 0xF0 && b <= 0xFD) r = b - 0xEF;
  if (b == 0xFE) r = -99;
  if (b == 0xFF) r = h.decide.Int32();
  h.lastWriteResult = r;
  return r;
}

std::int32_t StopRequested(void*) {
  Called();
  Host& h = *host;
  ++h.stopCalls;
  if (h.stopCalls >= kMaxStopCalls || h.stopped) return 1;
  if (h.stopRun > 0) {
    --h.stopRun;
    return 0;
  }
  if (!h.stop.done()) {
    const std::uint8_t b = h.stop.Byte();
    if (b == 0) return 1;
    h.stopRun = b - 1;
    return 0;
  }
  // The input is used up: stop.
  h.stopped = h.line.done() && h.decide.done() && h.pendingAt >= h.pending.size();
  return h.stopped ? 1 : 0;
}

void FillText(Tape& t, char (&field)[PBX_TEXT_SIZE]) {
  std::memset(field, 0, PBX_TEXT_SIZE);
  const std::size_t n = t.Byte() % (PBX_TEXT_SIZE + 1);  // 32: no terminator
  t.Fill(field, n);
}

PbxDateTime FillDateTime(Tape& t) {
  switch (t.Byte() % 4) {
    case 0:
      return {46000.0 + t.Byte() + t.Byte() / 256.0, PBX_DATETIME_VALID};
    case 1:
      return {t.Double(), PBX_DATETIME_VALID};
    case 2:
      return {t.Double(), t.Int32()};
    default:
      return {0.0, PBX_DATETIME_INVALID};
  }
}

constexpr const char* kCodes[] = {"63",        "64",        "65",         "74", "75", "INICOLL",
                                  "L_TOT_REC", "STARTHOST", "IMPORADATA", "99", ""};

std::int32_t GetNextRequest(void*, HostRequest* slot) {
  Called();
  SameSlot(slot);
  Tape& t = host->decide;
  const std::uint8_t b = t.Byte(0x80);
  if (b >= 0x60) {
    if (b < 0xE0) return -1;
    if (b < 0xF0) return -static_cast<std::int32_t>(b);
    if (b < 0xFF) return b - 0xEF;
    return t.Int32();
  }
  ++host->requests;
  if (b % 4 == 2) {
    t.Fill(slot, sizeof *slot);  // every byte from the input, padding too
    return 0;
  }
  if (b % 4 == 1) {
    t.Fill(slot->code, PBX_TEXT_SIZE);
  } else {
    std::memset(slot->code, 0, PBX_TEXT_SIZE);
    const char* code = kCodes[t.Byte() % (sizeof kCodes / sizeof kCodes[0])];
    std::memcpy(slot->code, code, std::strlen(code));
  }
  FillText(t, slot->extension);
  FillText(t, slot->classValue);
  slot->wakeupTime = FillDateTime(t);
  slot->wakeupDate = FillDateTime(t);
  const std::uint8_t waiting = t.Byte();
  slot->awaitingReply = waiting < 0xC0 ? 1 : waiting < 0xE0 ? 0 : waiting < 0xF0 ? -1 : t.Int32();
  const std::uint8_t count = t.Byte();
  slot->retryCount = count < 0xC0 ? 0 : count < 0xE0 ? 2147483647 : t.Int32();
  slot->internalRequest = t.Byte() >= 0xF0 ? 1 : 0;
  if (b % 4 == 3) {
    // The host changes its settings during the run: they count from their next use.
    host->block->maxRetries = static_cast<std::int8_t>(t.Byte());
    host->block->responseTimeout = static_cast<std::int8_t>(t.Byte());
    host->block->hostRequestsEnabled = t.Byte() & 1;
  }
  return 0;
}

std::int32_t PostResult() {
  ++host->posts;
  const std::uint8_t b = host->decide.Byte();
  return b < 0xC0 ? 0 : static_cast<std::int8_t>(b);
}

std::int32_t RequestCallback(void*, HostRequest* slot) {
  Called();
  SameSlot(slot);
  return 0x5A5A;  // not read
}

HostInterface MakeBlock() {
  HostInterface b{};
  b.hostContext = &b;
  b.GetNextRequest = GetNextRequest;
  b.RequestRetried = RequestCallback;
  b.RequestDone = RequestCallback;
  b.RequestFailed = [](void*, const char* code, HostRequest* slot) -> std::int32_t {
    Called();
    SameSlot(slot);
    if (!IsText(code, 4) || std::strlen(code) != 4 || std::strncmp(code, "000", 3) != 0) Fail();
    return -1;
  };
  b.SetLineControl = [](void*, std::int32_t level) -> std::int32_t {
    Called();
    if (level != 0 && level != 1) Fail();
    host->endedWithLineControl1 = level == 1;
    return 7;
  };
  b.ReadByte = ReadByte;
  b.WriteBytes = WriteBytes;
  b.StopRequested = StopRequested;
  b.WakeupEvent = [](void*, const char* ext, const PbxDateTime* now,
                     const char* code) -> std::int32_t {
    Called();
    if (!IsText(ext, 6) || now == nullptr || !IsText(code, 4)) Fail();
    return 3;
  };
  b.PostCallRecord = [](void*, std::int32_t kind, const PbxDateTime* date, const PbxDateTime* start,
                        const PbxDateTimeSpan* duration, const char* ext, std::int32_t pulses,
                        std::int32_t zero1, std::int32_t zero2,
                        const char* called) -> std::int32_t {
    Called();
    if (kind != 11 || date == nullptr || start == nullptr || duration == nullptr) Fail();
    if (!IsText(ext, 6) || !IsText(called, 26) || pulses < 0 || pulses > 65535) Fail();
    if (zero1 != 0 || zero2 != 0) Fail();
    return PostResult();
  };
  b.PostRoomStatus = [](void*, const char* kind, const PbxDateTime* when, const PbxDateTime* when2,
                        const char* ext, const char* s1, const char* s2) -> std::int32_t {
    Called();
    if (!IsText(kind, 2) || when == nullptr || when2 == nullptr || !IsText(ext, 6)) Fail();
    if (!IsText(s1, 3) || !IsText(s2, 3)) Fail();
    return PostResult();
  };
  b.PostWakeup = [](void*, const char* kind, const PbxDateTime* first, const PbxDateTime* second,
                    const char* ext, const PbxDateTime* third, const char* code) -> std::int32_t {
    Called();
    if (!IsText(kind, 2) || first == nullptr || second == nullptr || third == nullptr) Fail();
    // A confirmation carries the slot's extension: up to the field's 32 bytes.
    if (!IsText(ext, PBX_TEXT_SIZE) || !IsText(code, 4)) Fail();
    return PostResult();
  };
  b.PostAlarmAck = [](void*, const char* kind, const PbxDateTime* when, const PbxDateTime* when2,
                      const char* ext) -> std::int32_t {
    Called();
    if (!IsText(kind, 2) || when == nullptr || when2 == nullptr || !IsText(ext, 6)) Fail();
    return PostResult();
  };
  b.AlarmEvent = [](void*, const char* ext, const PbxDateTime* when,
                    const char* code) -> std::int32_t {
    Called();
    if (!IsText(ext, 6) || when == nullptr || !IsText(code, 4)) Fail();
    return 3;
  };
  b.PostAlarm = [](void*, const char* kind, const PbxDateTime* now, const PbxDateTime* when,
                   const char* ext, const char* code) -> std::int32_t {
    Called();
    if (!IsText(kind, 2) || now == nullptr || when == nullptr || !IsText(ext, 6)) Fail();
    if (!IsText(code, 4)) Fail();
    return PostResult();
  };
  b.PostClass = [](void*, const char* kind, const PbxDateTime* now, const char* ext,
                   const char* cls) -> std::int32_t {
    Called();
    if (!IsText(kind, 2) || now == nullptr || !IsText(ext, 6) || !IsText(cls, 3)) Fail();
    return PostResult();
  };
  b.Log = [](void*, const PbxDateTime* when, const char* text) -> std::int32_t {
    // Not Called(): a failure line may come between the link-end frame and the end.
    if (when == nullptr || !IsText(text, 511)) Fail();
    return -3;
  };
  b.LinkState = [](void*, std::int32_t failing) -> std::int32_t {
    Called();
    if (failing != 0 && failing != 1) Fail();
    return 9;
  };
  b.OpenPort = [](void*) -> std::int32_t {
    Called();
    return static_cast<std::int8_t>(host->decide.Byte());
  };
  b.ClosePort = [](void*) -> std::int32_t {
    Called();
    return 1;
  };
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pbx::InstallPlatform(&kPlatform);
  std::uint8_t header[kHeaderSize] = {};
  std::memcpy(header, data, size < kHeaderSize ? size : kHeaderSize);
  const std::span<const std::uint8_t> rest = size > kHeaderSize
                                                 ? std::span(data + kHeaderSize, size - kHeaderSize)
                                                 : std::span<const std::uint8_t>{};
  const std::size_t lineLength = std::min<std::size_t>(header[0] | header[1] << 8, rest.size());
  const std::size_t stopLength = std::min<std::size_t>(header[2], rest.size() - lineLength);

  Host h;
  h.line = {rest.first(lineLength)};
  h.stop = {rest.subspan(lineLength, stopLength)};
  h.decide = {rest.subspan(lineLength + stopLength)};
  host = &h;
  nowMs = 0;
  liveBlocks = 0;
  allocations = fileCalls = 0;
  allocFailEvery = header[14];
  fileFailEvery = header[15];

  HostInterface block = MakeBlock();
  h.block = &block;
  const auto setting = [&](int at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v |= std::uint32_t{header[at + i]} << (8 * i);
    return bytes == 2 ? static_cast<std::intptr_t>(static_cast<std::int16_t>(v))
                      : static_cast<std::intptr_t>(static_cast<std::int32_t>(v));
  };
  const std::uint8_t flags = header[3];
  block.hostRequestsEnabled = flags & 1;
  block.maxRetries = setting(4, 4);
  block.responseTimeout = setting(8, 4);
  block.portNumber = setting(12, 2);
  if (flags & 2) {
    // Words wider than 32 bits: the driver reads the low 32 bits of each setting.
    const std::intptr_t high = sizeof(std::intptr_t) > 4 ? std::intptr_t{0x5A} << 40 : 0;
    block.maxRetries += high;
    block.responseTimeout += high;
    block.hostRequestsEnabled += high;
    block.portNumber += high;
  }

  const std::int32_t result = pbx::GuardedRun(&block);

  if (liveBlocks != 0) Fail();
  if (h.stopCalls > kMaxStopCalls + 250) Fail();  // a link start asks 200 times in a row
  if (result == 0) {
    // The link end: its frame written, then the line control at 1, nothing after.
    if (h.lastWrite.size() != 16 || h.lastWrite[14] != 0xD7) Fail();
    if (!h.endedWithLineControl1) Fail();
  } else if (result == -1) {
    // The clock-setting write met the abort value, and nothing came after it.
    if (h.lastWrite.size() != 22 || h.lastWrite[14] != 0x31 || h.lastWriteResult != -99) Fail();
  } else {
    Fail();
  }
  if (std::getenv("PBX_FUZZ_SHOW") != nullptr) {
    // For work on the corpus: how far an input takes the run.
    std::fprintf(
        stderr, "run: result %d, %d writes, %d requests, %d posts, %d stop calls, %lld s\n", result,
        h.writes, h.requests, h.posts, h.stopCalls, static_cast<long long>(nowMs / 1000));
  }
  host = nullptr;
  return 0;
}
