// SPDX-License-Identifier: Apache-2.0
// Local wall time of a time zone turned into UTC, with the C library's zone database
// (the TZ variable and tzset): the driver writes the machine's local time into its
// trace, so a capture tool that wants UTC needs the zone it was written in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pbxtrace {

class LocalZone {
 public:
  // A zone by name ("Europe/Zagreb", or a POSIX TZ text such as "CET-1CEST,M3.5.0,M10.5.0/3");
  // empty: the machine's own. Null and the reason in error for a zone the C library does
  // not know.
  static std::optional<LocalZone> Open(const std::string& name, std::string& error);
  ~LocalZone();
  LocalZone(LocalZone&& other) noexcept;
  LocalZone& operator=(LocalZone&&) = delete;
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

  // Seconds since 1970-01-01 00:00 of local wall time to seconds since the epoch (UTC).
  // A time the clock shows twice (the hour after summer time ends) is taken as the
  // first that does not go back before the time converted last, so a trace read in
  // order stays in order; a time it skips is taken as the C library normalises it.
  int64_t ToUtc(int64_t localSeconds);
  // "Europe/Zagreb (CET, UTC+01:00)" at that moment.
  std::string Describe(int64_t utc) const;
  const std::string& name() const { return name_; }

 private:
  explicit LocalZone(std::string name) : name_(std::move(name)) {}
  void Use() const;  // makes this zone the C library's
  int64_t Convert(int64_t localSeconds);

  std::string name_;
  std::optional<int64_t> last_;
  std::optional<int64_t> cachedMinute_;
  int64_t cachedUtc_ = 0;
  std::optional<std::string> previousTz_;
  bool restore_ = false;
};

}  // namespace pbxtrace
