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
#include "trace/trace_run.h"

namespace pbx {
namespace {

// A line for n bytes: time, the two labels of a direction, the raw bytes, three
// characters of hex and at most two digits per byte, CR LF.
constexpr std::size_t LineLength(std::size_t n) {
  return 8 + 5 + n + 6 + 3 * n + 6 + 2 * n + 2;
}
static_assert(LineLength(kMaxTracedBytes) <= FileAppender::kCapacity,
              "a traced line is written with one write");

// Room for what follows the directory: a separator, the date, "-COM", the port
// and ".trace", with the terminator.
constexpr std::size_t kNameRoom = 40;

char* NameBlock(std::size_t directoryLength) {
  return static_cast<char*>(Sys().allocate(directoryLength + kNameRoom));
}

// PBX_TRACE_DIR, read into a block from the allocator with room for the file name
// after it; null when it is not set or empty (`set` false) or when there is no
// memory. Read at every line, into the block itself, so it is never kept.
char* SettingDirectory(bool& set) {
  std::size_t length = Sys().environmentPath(kTraceDirSetting, nullptr, 0);
  // A setting that another thread changes between the two reads is read again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    set = length != kNotSet && length > 0;
    if (!set) return nullptr;
    char* name = NameBlock(length);
    if (name == nullptr) return nullptr;
    const std::size_t read = Sys().environmentPath(kTraceDirSetting, name, length + 1);
    if (read == length) return name;
    Sys().release(name);
    length = read;
  }
  return nullptr;
}

// Appends "<sep><YYYYMMDD>-COM<port>.trace" to the directory in a name block; a
// directory given with its trailing separator gets no second one.
void AppendFileName(char* name, const PbxDateTime& now, int port) {
  const std::size_t length = std::strlen(name);
  const char separator = Sys().pathSeparator;
  char date[16];
  FormatDateTime(now, kFormatDate, date);
  if (length > 0 && name[length - 1] == separator)
    std::snprintf(name + length, kNameRoom, "%s-COM%d.trace", date, port);
  else
    std::snprintf(name + length, kNameRoom, "%c%s-COM%d.trace", separator, date, port);
}

// "<directory><sep><YYYYMMDD>-COM<port>.trace" in a block from the allocator;
// null when there is no memory for it. The directory is PBX_TRACE_DIR when it is
// set and not empty, otherwise the executable's.
char* TraceFileName(const PbxDateTime& now, int port) {
  bool set = false;
  char* name = SettingDirectory(set);
  if (name == nullptr && !set) {
    const char* directory = Sys().executableDirectory();
    const std::size_t length = std::strlen(directory);
    name = NameBlock(length);
    if (name != nullptr) std::memcpy(name, directory, length + 1);
  }
  if (name != nullptr) AppendFileName(name, now, port);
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
  if (LogTraceFailure(host, written)) Log(host, now, texts::kTraceWriteFailed);
}

}  // namespace pbx
