// SPDX-License-Identifier: Apache-2.0
#include "trace/trace.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "core/byte_text.h"
#include "core/file_appender.h"
#include "core/host.h"
#include "core/log.h"
#include "core/ole_datetime.h"
#include "core/texts.h"
#include "platform/platform.h"

namespace pbx {
namespace {

// A line for n bytes: time, the two labels of a direction, the raw bytes, three
// characters of hex and at most two digits per byte, CR LF.
constexpr std::size_t LineLength(std::size_t n) {
  return 8 + 5 + n + 6 + 3 * n + 6 + 2 * n + 2;
}
static_assert(LineLength(kMaxTracedBytes) <= FileAppender::kCapacity,
              "a traced line is written with one write");

// The directory of the trace files: PBX_TRACE_DIR when set and not empty, read
// at every line so that it is never kept past the platform's next environment
// call; otherwise the executable's.
const char* TraceDirectory() {
  const char* setting = Sys().environment(kTraceDirSetting);
  if (setting != nullptr && *setting != '\0') return setting;
  return Sys().executableDirectory();
}

// "<directory><sep><YYYYMMDD>-COM<port>.trace" in a block from the allocator;
// null when there is no memory for it. A directory given with its trailing
// separator gets no second one.
char* TraceFileName(const PbxDateTime& now, int port) {
  const char* directory = TraceDirectory();
  const std::size_t length = std::strlen(directory);
  const char separator = Sys().pathSeparator;
  const bool hasSeparator = length > 0 && directory[length - 1] == separator;
  const std::size_t size = length + 40;
  auto* name = static_cast<char*>(Sys().allocate(size));
  if (name == nullptr) return nullptr;
  char date[16];
  FormatDateTime(now, kFormatDate, date);
  if (hasSeparator)
    std::snprintf(name, size, "%s%s-COM%d.trace", directory, date, port);
  else
    std::snprintf(name, size, "%s%c%s-COM%d.trace", directory, separator, date, port);
  return name;
}

void PutLine(FileAppender& file, TraceDirection direction, const PbxDateTime& now,
             std::span<const std::uint8_t> bytes) {
  const bool received = direction == TraceDirection::kReceived;
  char time[16];
  FormatDateTime(now, kFormatTime, time);
  file.Put(time);
  file.Put(received ? " RX: " : " TX: ");
  // Raw: the bytes as characters, up to the first zero byte.
  const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  file.Put(bytes.first(static_cast<std::size_t>(zero - bytes.begin())));
  file.Put(received ? " HEX: " : " HEX ");
  for (const std::uint8_t b : bytes)
    file.PutHex(b);
  file.Put(received ? " BCD; " : " BCD ");
  ForEachDigit(bytes, [&file](char c) { file.Put(c); });
  file.Put("\r\n");
}

}  // namespace

void WriteTrace(const HostInterface& host, TraceDirection direction,
                std::span<const std::uint8_t> bytes, std::size_t maskFrom) {
  const PbxDateTime now = Now();

  std::array<std::uint8_t, kMaxTracedBytes> masked;
  if (maskFrom < bytes.size()) {
    const std::size_t n = std::min(bytes.size(), masked.size());
    const std::size_t kept = std::min(maskFrom, n);
    std::copy_n(bytes.begin(), kept, masked.begin());
    std::fill(masked.begin() + static_cast<std::ptrdiff_t>(kept),
              masked.begin() + static_cast<std::ptrdiff_t>(n), std::uint8_t{'*'});
    bytes = std::span<const std::uint8_t>(masked.data(), n);
  }

  char* name = TraceFileName(now, Setting(host.portNumber));
  bool written = false;
  if (name != nullptr) {
    FileAppender file(name);
    if (file.ok()) PutLine(file, direction, now, bytes);
    written = file.Finish();
    Sys().release(name);
  }
  if (!written) Log(host, now, texts::kTraceWriteFailed);
}

}  // namespace pbx
