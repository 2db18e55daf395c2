// SPDX-License-Identifier: Apache-2.0
#include "host/store/retention.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace pbx::host {

std::string KeepFrom(const CivilTime& now, int keepDays) {
  return IsoDateTime(AddDays(now, -keepDays));
}

std::string ChooseTraceDirectory(const std::string& option, const char* inherited,
                                 const char* stateDirectory, const std::string& databaseDir) {
  if (!option.empty()) return option;
  if (inherited != nullptr && *inherited != '\0') return inherited;
  if (stateDirectory != nullptr && *stateDirectory != '\0') {
    const std::string_view list(stateDirectory);
    // Without a colon, find gives npos and substr takes the whole text. A list that starts with a
    // colon has an empty first entry and falls through to the database's directory.
    const std::string first(list.substr(0, list.find(':')));
    if (!first.empty()) return first;
  }
  return databaseDir;
}

int PruneTraceFiles(const std::string& dir, int portNumber, const CivilTime& today, int keepDays) {
  const std::string suffix = "-COM" + std::to_string(portNumber) + ".trace";
  const std::string keepFrom = IsoDate(AddDays(today, -keepDays));  // YYYY-MM-DD
  int deleted = 0;
  std::error_code error;
  // With an error code given, a directory that cannot be opened yields no entries instead of
  // throwing, and the result is 0.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    // The length is tested first, so that compare never starts past the end of a short name.
    if (name.size() != 8 + suffix.size() || name.compare(8, std::string::npos, suffix) != 0)
      continue;
    const std::string digits = name.substr(0, 8);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string day =
        digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
    // Zero-padded dates sort as text in date order. With today 2024-05-31 and 30 days, keepFrom is
    // 2024-05-01: that day's file stays and 2024-04-30's goes.
    if (!ParseDate(day) || day >= keepFrom) continue;
    std::error_code ignored;
    // A file that cannot be removed is not counted and does not stop the loop.
    if (entry.is_regular_file(ignored) && std::filesystem::remove(entry.path(), ignored)) ++deleted;
  }
  return deleted;
}

}  // namespace pbx::host
