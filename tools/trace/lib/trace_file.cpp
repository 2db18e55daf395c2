// SPDX-License-Identifier: Apache-2.0
#include "trace_file.h"

#include <algorithm>
#include <cstdio>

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

int64_t DaysFromCivil(const CivilDate& date) {
  // Days since 1970-01-01 of the proleptic Gregorian calendar (H. Hinnant's algorithm).
  const int y = date.year - (date.month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (date.month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + date.day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int64_t>(era) * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilDate date;
  date.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  date.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  date.year = static_cast<int>(yoe + era * 400 + (date.month <= 2 ? 1 : 0));
  return date;
}

std::string FormatWhen(int64_t when, bool dated) {
  const int64_t day =
      when >= 0 ? when / kSecondsPerDay : (when - kSecondsPerDay + 1) / kSecondsPerDay;
  const int64_t second = when - day * kSecondsPerDay;
  char text[32];
  const int h = static_cast<int>(second / 3600);
  const int m = static_cast<int>(second / 60 % 60);
  const int s = static_cast<int>(second % 60);
  if (!dated) {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", h, m, s);
  } else {
    const CivilDate d = CivilFromDays(day);
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, h, m,
                  s);
  }
  return text;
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
