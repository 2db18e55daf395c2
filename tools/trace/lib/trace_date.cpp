// SPDX-License-Identifier: Apache-2.0
#include "trace_date.h"

#include <cmath>

#include "frame/frame.h"
#include "sim/lib/records.h"
#include "trace_reader.h"

namespace pbxtrace {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// An exchange's clock may run a little ahead of the driver's.
constexpr int64_t kClockLeadSeconds = 600;

std::optional<int64_t> SecondsOf(int year, int month, int day, int hour, int minute) {
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > pbxsim::DaysInMonth(year, month) || hour > 23 || minute > 59) {
    return std::nullopt;
  }
  return DaysFromCivil({year, month, day}) * kSecondsPerDay + hour * 3600 + minute * 60;
}

int64_t FloorDiv(int64_t a, int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

bool Dated(uint8_t type) {
  switch (type) {
    case pbxsim::type::kCallRecord:
    case pbxsim::type::kAlarm:
    case pbxsim::type::kAlarmSecondForm:
    case pbxsim::type::kRoomStatus:
    case pbxsim::type::kWakeupStatus:
      return true;
    default:
      return false;
  }
}

}  // namespace

void DateFinder::Add(const Packet& p) {
  if (fromClock_ || !p.type || IsBad(p.verdict)) return;
  const std::vector<uint8_t>& d = p.data;
  if (p.direction == Direction::kTransmitted && *p.type == pbxsim::type::kSetClock &&
      d.size() >= 6) {
    // Day, month, the year high byte first, hour, minute: the driver's own clock.
    const auto at = SecondsOf(d[2] * 256 + d[3], d[1], d[0], d[4], d[5]);
    if (at) {
      fromClock_ =
          static_cast<int64_t>(std::llround(static_cast<double>(*at - p.when) / kSecondsPerDay));
    }
    return;
  }
  if (p.direction != Direction::kReceived || !Dated(*p.type) || d.size() < 6) return;
  // Day, month, the year low byte first, hour, minute: when it happened, so the line
  // came that day or later.
  const auto at = SecondsOf(d[2] + 256 * d[3], d[1], d[0], d[4], d[5]);
  if (!at) return;
  const int64_t earliest = -FloorDiv(p.when - (*at - kClockLeadSeconds), kSecondsPerDay);
  if (!fromRecords_ || earliest > *fromRecords_) fromRecords_ = earliest;
}

TraceDay FindTraceDay(std::istream& in, const std::string& file) {
  TraceReader reader(in, file, std::nullopt);
  DateFinder finder;
  for (TraceLine line; !finder.certain() && reader.Next(line);) {
    for (const Packet& p : DecodeLine(line))
      finder.Add(p);
  }
  TraceDay found;
  found.day = finder.day();
  if (found.day) found.source = finder.source();
  return found;
}

std::optional<int64_t> ParseDate(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c != '-') {
      return std::nullopt;
    }
  }
  const bool dashed = text.size() == 10 && text[4] == '-' && text[7] == '-';
  if (digits.size() != 8 || (text.size() != 8 && !dashed)) return std::nullopt;
  const int year = std::stoi(digits.substr(0, 4));
  const int month = std::stoi(digits.substr(4, 2));
  const int day = std::stoi(digits.substr(6, 2));
  if (!SecondsOf(year, month, day, 0, 0)) return std::nullopt;
  return DaysFromCivil({year, month, day});
}

}  // namespace pbxtrace
