// SPDX-License-Identifier: Apache-2.0
// The process's local time zone set to a POSIX TZ text for one test, and the
// one it had put back at the end; SQLite's 'utc' and 'localtime' follow it.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace pbx::host::test {

class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* had = std::getenv("TZ")) previous_ = had;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace pbx::host::test
