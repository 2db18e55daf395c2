// SPDX-License-Identifier: Apache-2.0
// The day of a trace whose file's name does not give it (an anonymised copy, a file
// renamed): the driver's clock settings carry its own date and time, so the first one
// dates the trace to the day; without one, the records tell at least the latest day
// their events happened on, and the trace is no earlier than that.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

#include "packets.h"

namespace pbxtrace {

class DateFinder {
 public:
  // A packet of the trace read undated: its `when` counts from the trace's first day.
  void Add(const Packet& p);
  bool certain() const { return fromClock_.has_value(); }
  // Days since 1970-01-01 of the trace's first day.
  std::optional<int64_t> day() const { return fromClock_ ? fromClock_ : fromRecords_; }
  const char* source() const { return fromClock_ ? "its clock settings" : "its records"; }

 private:
  std::optional<int64_t> fromClock_;
  std::optional<int64_t> fromRecords_;
};

struct TraceDay {
  std::optional<int64_t> day;
  std::string source;  // "its clock settings", "its records"; empty when none was found
};

// Reads the trace until its first clock setting, or to its end.
TraceDay FindTraceDay(std::istream& in, const std::string& file);

// "2026-12-24" or "20261224" as days since 1970-01-01.
std::optional<int64_t> ParseDate(std::string_view text);

}  // namespace pbxtrace
