// SPDX-License-Identifier: Apache-2.0
#include "trace_file.h"

#include <algorithm>

#include "frame/frame.h"

namespace pbxtrace {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

bool Digit(char c) {
  return c >= '0' && c <= '9';
}

int Number(std::string_view text) {
  int value = 0;
  for (char c : text)
    value = value * 10 + (c - '0');
  return value;
}

std::optional<int> SecondsOfDay(std::string_view time) {
  if (time.size() != kTimeLength || time[2] != ':' || time[5] != ':') return std::nullopt;
  for (size_t i : {0, 1, 3, 4, 6, 7})
    if (!Digit(time[i])) return std::nullopt;
  const int h = Number(time.substr(0, 2));
  const int m = Number(time.substr(3, 2));
  const int s = Number(time.substr(6, 2));
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  return h * 3600 + m * 60 + s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "XX XX XX " into bytes; nullopt unless the text is exactly that.
std::optional<std::vector<uint8_t>> ParseHex(std::string_view text) {
  if (text.size() % 3 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 3);
  for (size_t i = 0; i < text.size(); i += 3) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0 || text[i + 2] != ' ') return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

// The raw column the driver writes for these bytes: up to the first zero byte.
std::string_view RawOf(std::span<const uint8_t> bytes) {
  const auto zero = std::find(bytes.begin(), bytes.end(), uint8_t{0});
  return {reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(zero - bytes.begin())};
}

struct Markers {
  std::string_view label;
  std::string_view hex;
  std::string_view digits;
};

constexpr Markers kReceived{" RX: ", " HEX: ", " BCD; "};
constexpr Markers kTransmitted{" TX: ", " HEX ", " BCD "};

constexpr const Markers& MarkersOf(Direction direction) {
  return direction == Direction::kReceived ? kReceived : kTransmitted;
}

}  // namespace

std::string FormatWhen(int64_t when, bool dated) {
  const int64_t day = pbx::common::FloorDiv(when, kSecondsPerDay);
  const int64_t second = when - day * kSecondsPerDay;
  pbx::common::CivilTime t = dated ? CivilFromDays(day) : pbx::common::CivilTime{};
  t.hour = static_cast<int>(second / 3600);
  t.minute = static_cast<int>(second / 60 % 60);
  t.second = static_cast<int>(second % 60);
  return dated ? pbx::common::IsoDateTime(t, ' ') : pbx::common::ClockSecondsText(t);
}

std::optional<int64_t> DayOfFileName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kSuffix = ".trace";
  if (name.size() < 8 + 4 + 1 + kSuffix.size() || name.substr(8, 4) != "-COM") return std::nullopt;
  if (!name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view port = name.substr(12, name.size() - 12 - kSuffix.size());
  if (port.empty() || !std::all_of(port.begin(), port.end(), Digit)) return std::nullopt;
  const std::string_view date = name.substr(0, 8);
  if (!std::all_of(date.begin(), date.end(), Digit)) return std::nullopt;
  const CivilDate civil{Number(date.substr(0, 4)), Number(date.substr(4, 2)),
                        Number(date.substr(6, 2))};
  if (civil.month < 1 || civil.month > 12 || civil.day < 1 || civil.day > 31) return std::nullopt;
  return DaysFromCivil(civil);
}

LineStart ReadLineStart(std::string_view text) {
  LineStart start;
  start.second = SecondsOfDay(text.substr(0, std::min(text.size(), kTimeLength)));
  const std::string_view label = text.size() >= kRawColumn ? text.substr(kTimeLength, 5) : "";
  if (label == kReceived.label) start.direction = Direction::kReceived;
  if (label == kTransmitted.label) start.direction = Direction::kTransmitted;
  return start;
}

// The raw column may itself hold the marker texts, but the hex and digits columns never
// do: the digits marker is the last one in the line, and the hex marker the last one
// before it.
std::optional<LineTail> ReadLineTail(std::string_view text, Direction direction) {
  const Markers& m = MarkersOf(direction);
  const size_t digitsAt = text.rfind(m.digits);
  if (digitsAt == std::string_view::npos || digitsAt < m.hex.size()) return std::nullopt;
  const size_t at = text.rfind(m.hex, digitsAt - m.hex.size());
  if (at == std::string_view::npos) return std::nullopt;
  const size_t hexFrom = at + m.hex.size();
  auto bytes = ParseHex(text.substr(hexFrom, digitsAt - hexFrom));
  if (!bytes) return std::nullopt;
  if (text.substr(digitsAt + m.digits.size()) != pbxsim::UnpackDigits(*bytes)) return std::nullopt;
  return LineTail{at, std::move(*bytes)};
}

size_t RawLength(std::span<const uint8_t> bytes) {
  return RawOf(bytes).size();
}

std::optional<std::vector<uint8_t>> ReadColumns(std::string_view text) {
  const LineStart start = ReadLineStart(text);
  if (!start.Begins()) return std::nullopt;
  std::optional<LineTail> tail = ReadLineTail(text, *start.direction);
  if (!tail || tail->hexMarkerAt < kRawColumn) return std::nullopt;
  if (text.substr(kRawColumn, tail->hexMarkerAt - kRawColumn) != RawOf(tail->bytes)) {
    return std::nullopt;
  }
  return std::move(tail->bytes);
}

std::string HexText(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  return text;
}

std::string FormatTraceLine(std::string_view time, Direction direction,
                            std::span<const uint8_t> bytes) {
  const Markers& m = MarkersOf(direction);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line(time);
  line += m.label;
  line += RawOf(bytes);
  line += m.hex;
  for (uint8_t b : bytes) {
    line += kHex[b >> 4];
    line += kHex[b & 0xF];
    line += ' ';
  }
  line += m.digits;
  line += pbxsim::UnpackDigits(bytes);
  line += "\r\n";
  return line;
}

}  // namespace pbxtrace
