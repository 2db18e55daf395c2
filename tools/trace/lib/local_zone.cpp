// SPDX-License-Identifier: Apache-2.0
#include "local_zone.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "trace_file.h"

namespace pbxtrace {

namespace {

constexpr const char* kZoneDirectory = "/usr/share/zoneinfo";

bool FileExists(const std::string& path) {
  return access(path.c_str(), R_OK) == 0;
}

// "CET-1CEST,...", "UTC0", "EST5EDT": a name of three letters or more and an offset.
bool PosixZoneText(const std::string& text) {
  size_t letters = 0;
  while (letters < text.size() && std::isalpha(static_cast<unsigned char>(text[letters])))
    ++letters;
  if (letters < 3 || letters == text.size()) return false;
  size_t at = letters;
  if (text[at] == '+' || text[at] == '-') ++at;
  return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
}

bool KnownZone(const std::string& name) {
  const std::string file = name.starts_with(':') ? name.substr(1) : name;
  if (file.starts_with('/')) return FileExists(file);
  const char* dir = std::getenv("TZDIR");
  const std::string base = dir != nullptr && *dir != '\0' ? dir : kZoneDirectory;
  return FileExists(base + "/" + file) || PosixZoneText(name);
}

// The machine's zone by name: TZ, else the zone file /etc/localtime points to.
std::string MachineZone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') return tz;
  char target[PATH_MAX];
  const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) {
    const std::string path(target, static_cast<size_t>(n));
    const size_t at = path.find("zoneinfo/");
    if (at != std::string::npos) return path.substr(at + 9);
  }
  std::ifstream file("/etc/timezone");
  std::string name;
  if (std::getline(file, name) && !name.empty()) return name;
  return "UTC";
}

struct tm Fields(int64_t localSeconds, int isDst) {
  const int64_t days = localSeconds >= 0 ? localSeconds / 86400 : (localSeconds - 86399) / 86400;
  const int64_t second = localSeconds - days * 86400;
  const CivilDate d = CivilFromDays(days);
  struct tm t {};
  t.tm_year = d.year - 1900;
  t.tm_mon = d.month - 1;
  t.tm_mday = d.day;
  t.tm_hour = static_cast<int>(second / 3600);
  t.tm_min = static_cast<int>(second / 60 % 60);
  t.tm_sec = static_cast<int>(second % 60);
  t.tm_isdst = isDst;
  return t;
}

// The moment these local fields stand for with summer time as asked, if they are
// a time the clock shows so.
std::optional<int64_t> AsShown(int64_t localSeconds, int isDst) {
  struct tm t = Fields(localSeconds, isDst);
  const struct tm want = t;
  const time_t utc = mktime(&t);
  if (utc == static_cast<time_t>(-1) || t.tm_isdst != isDst || t.tm_hour != want.tm_hour ||
      t.tm_min != want.tm_min || t.tm_mday != want.tm_mday) {
    return std::nullopt;
  }
  return static_cast<int64_t>(utc);
}

}  // namespace

std::optional<LocalZone> LocalZone::Open(const std::string& name, std::string& error) {
  const std::string zone = name.empty() ? MachineZone() : name;
  if (!name.empty() && !KnownZone(zone)) {
    error = "no time zone '" + zone + "' (no file " + kZoneDirectory + "/" + zone +
            ", nor a POSIX TZ text such as CET-1CEST,M3.5.0,M10.5.0/3)";
    return std::nullopt;
  }
  LocalZone z(zone);
  if (const char* tz = std::getenv("TZ")) z.previousTz_ = tz;
  z.restore_ = true;
  z.Use();
  return z;
}

LocalZone::LocalZone(LocalZone&& other) noexcept
    : name_(std::move(other.name_)),
      last_(other.last_),
      cachedMinute_(other.cachedMinute_),
      cachedUtc_(other.cachedUtc_),
      previousTz_(std::move(other.previousTz_)),
      restore_(other.restore_) {
  other.restore_ = false;
}

LocalZone::~LocalZone() {
  if (!restore_) return;
  if (previousTz_) {
    setenv("TZ", previousTz_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

void LocalZone::Use() const {
  setenv("TZ", name_.c_str(), 1);
  tzset();
}

int64_t LocalZone::ToUtc(int64_t localSeconds) {
  // Zones change their offset on the minute: one conversion a minute of the trace.
  const int64_t second = localSeconds % 60 < 0 ? localSeconds % 60 + 60 : localSeconds % 60;
  const int64_t minute = localSeconds - second;
  if (minute != cachedMinute_) {
    cachedMinute_ = minute;
    cachedUtc_ = Convert(minute);
  }
  return cachedUtc_ + second;
}

int64_t LocalZone::Convert(int64_t localSeconds) {
  const std::optional<int64_t> standard = AsShown(localSeconds, 0);
  const std::optional<int64_t> summer = AsShown(localSeconds, 1);
  int64_t utc = 0;
  if (standard && summer && *standard != *summer) {
    // Shown twice: the earlier unless that goes back before the last time.
    const int64_t first = std::min(*standard, *summer);
    const int64_t second = std::max(*standard, *summer);
    utc = last_ && first < *last_ ? second : first;
  } else if (standard || summer) {
    utc = standard ? *standard : *summer;
  } else {
    struct tm t = Fields(localSeconds, -1);
    utc = static_cast<int64_t>(mktime(&t));
  }
  last_ = utc;
  return utc;
}

std::string LocalZone::Describe(int64_t utc) const {
  const time_t at = static_cast<time_t>(utc);
  struct tm t {};
  localtime_r(&at, &t);
  const long offset = t.tm_gmtoff;
  char text[64];
  std::snprintf(text, sizeof text, "%s, UTC%c%02ld:%02ld", t.tm_zone != nullptr ? t.tm_zone : "?",
                offset < 0 ? '-' : '+', std::labs(offset) / 3600, std::labs(offset) / 60 % 60);
  return name_ + " (" + text + ")";
}

}  // namespace pbxtrace
