// SPDX-License-Identifier: Apache-2.0
#include "trace_file.h"

#include <algorithm>
#include <cstdio>

#include "sim/lib/frame.h"

namespace pbxtrace {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr size_t kTimeLength = 8;  // "HH:MM:SS"
constexpr size_t kRawColumn = 13;  // after "HH:MM:SS RX: "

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

// The bytes of the line after its time. The raw column may itself hold the marker
// texts, so every place of the hex marker is tried until the hex column parses and the
// raw column and the digits column both agree with its bytes.
std::optional<std::vector<uint8_t>> ParseColumns(std::string_view line, const Markers& m) {
  const size_t digitsAt = line.rfind(m.digits);
  if (digitsAt == std::string_view::npos || digitsAt < kRawColumn) return std::nullopt;
  const std::string_view digits = line.substr(digitsAt + m.digits.size());
  for (size_t at = line.find(m.hex, kRawColumn); at != std::string_view::npos && at <= digitsAt;
       at = line.find(m.hex, at + 1)) {
    const size_t hexFrom = at + m.hex.size();
    if (hexFrom > digitsAt) break;
    auto bytes = ParseHex(line.substr(hexFrom, digitsAt - hexFrom));
    if (!bytes) continue;
    if (line.substr(kRawColumn, at - kRawColumn) != RawOf(*bytes)) continue;
    if (digits != pbxsim::UnpackDigits(*bytes)) continue;
    return bytes;
  }
  return std::nullopt;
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

namespace {

struct Columns {
  std::optional<int> second;
  const Markers* markers = nullptr;
};

Columns LineStart(std::string_view text) {
  Columns c;
  c.second = SecondsOfDay(text.substr(0, std::min(text.size(), kTimeLength)));
  const std::string_view label = text.size() >= kRawColumn ? text.substr(kTimeLength, 5) : "";
  c.markers = label == kReceived.label      ? &kReceived
              : label == kTransmitted.label ? &kTransmitted
                                            : nullptr;
  return c;
}

bool Parsable(std::string_view text) {
  const Columns c = LineStart(text);
  return c.second && c.markers != nullptr && ParseColumns(text, *c.markers).has_value();
}

bool BeginsLine(std::string_view text) {
  const Columns c = LineStart(text);
  return c.second && c.markers != nullptr;
}

}  // namespace

std::vector<RawLine> SplitTraceLines(std::string_view content) {
  std::vector<RawLine> pieces;
  size_t from = 0;
  while (from < content.size()) {
    const size_t end = content.find("\r\n", from);
    if (end == std::string_view::npos) {
      pieces.push_back({content.substr(from), false});
      break;
    }
    pieces.push_back({content.substr(from, end - from), true});
    from = end + 2;
  }
  std::vector<RawLine> lines;
  for (size_t i = 0; i < pieces.size(); ++i) {
    RawLine line = pieces[i];
    size_t j = i;
    if (BeginsLine(line.text) && !Parsable(line.text)) {
      // Try the following pieces as the rest of this line's raw column.
      for (size_t k = i + 1; k < pieces.size() && !BeginsLine(pieces[k].text); ++k) {
        const char* begin = line.text.data();
        const std::string_view joined(
            begin, static_cast<size_t>(pieces[k].text.data() - begin) + pieces[k].text.size());
        if (Parsable(joined)) {
          line = {joined, pieces[k].ended};
          j = k;
          break;
        }
      }
    }
    lines.push_back(line);
    i = j;
  }
  return lines;
}

std::vector<TraceLine> ParseTrace(std::string_view content, std::string_view fileName) {
  std::vector<TraceLine> lines;
  const std::optional<int64_t> day = DayOfFileName(fileName);
  int64_t dayStart = day.value_or(0) * kSecondsPerDay;
  int lastSecond = -1;
  size_t number = 0;
  for (const RawLine& raw : SplitTraceLines(content)) {
    const std::string_view text = raw.text;
    TraceLine line;
    line.file = fileName;
    line.number = ++number;
    line.dated = day.has_value();
    const Columns c = LineStart(text);
    if (!c.second || c.markers == nullptr) {
      line.problem = "not a trace line";
    } else {
      if (*c.second < lastSecond) dayStart += kSecondsPerDay;
      lastSecond = *c.second;
      line.time = std::string(text.substr(0, kTimeLength));
      line.when = dayStart + *c.second;
      line.direction = c.markers == &kReceived ? Direction::kReceived : Direction::kTransmitted;
      if (auto bytes = ParseColumns(text, *c.markers)) {
        line.bytes = std::move(*bytes);
      } else {
        line.problem = "the hex column does not match the line";
      }
    }
    // A line holding CR LF counts as the pieces it spans, as an editor numbers them.
    for (size_t at = text.find("\r\n"); at != std::string_view::npos;
         at = text.find("\r\n", at + 2))
      ++number;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string FormatTraceLine(std::string_view time, Direction direction,
                            std::span<const uint8_t> bytes) {
  const Markers& m = direction == Direction::kReceived ? kReceived : kTransmitted;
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
