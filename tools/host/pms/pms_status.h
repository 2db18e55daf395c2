// SPDX-License-Identifier: Apache-2.0
// What `pbxhost status` and the metrics file say of the PMS link: its state as
// the running link last wrote it, the postings by state and the guests in house.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/pms/pms_link.h"
#include "host/pms/pms_store.h"
#include "host/store/sqlite_db.h"

namespace pbx::host {

struct PmsStatus {
  std::string state;  // as the link last wrote it
  std::string at;     // when
  PostingCounts postings;
  std::int64_t guests = 0;
  std::int64_t waiting = 0;  // answers and room status not yet taken by the PMS
  bool operator==(const PmsStatus&) const = default;
};

// None when the PMS link never ran on this database.
std::optional<PmsStatus> ReadPmsStatus(Database& db);
// "alive since ..., postings: 3 to post, 120 posted, 2 refused, 4 held; 37 guests";
// a link whose run has ended is "not running".
std::string PmsStatusText(const PmsStatus& status, bool running);
// A JSON object of the same.
std::string PmsStatusJson(const PmsStatus& status, bool running);

// The guest state of every room in house, by room, for the desk's rooms:
// {"since": ISO, "name": ..., "language": ...}, the name and language only when the
// PMS sent them and the retention has not taken them yet.
nlohmann::json RoomGuestsJson(Database& db);

// The PMS link's postings, newest first, at most limit: every one, or those in one
// state ("refused": each with the PMS's answer and its text; "held": with why).
nlohmann::json PostingsJson(Database& db, const std::string& state, int limit);

// The metrics families of a running PMS link (Prometheus text format).
std::string PmsMetricsText(const PmsView& view);

}  // namespace pbx::host
