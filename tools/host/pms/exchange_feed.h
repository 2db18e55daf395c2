// SPDX-License-Identifier: Apache-2.0
// What the exchange reported, from pbxhost's database to the PMS engine: every
// call record (with its charge, when the tariff rated it), every wake-up result
// and every room-status report, each once. The link stores a record once (a copy
// the exchange sent again only counts in its row), and the feed takes each row
// once: it keeps the last row given per table in the database, and a posting
// names the row it came from, so that a restart between the two posts nothing
// twice.
//
// Calls and reports stored before the PMS link first ran are not the PMS's: the
// first start takes the tables as they are as the starting point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/pms/pms_store.h"
#include "host/store/sqlite_db.h"
#include "pms/engine.h"

namespace pbx::host {

class ExchangeFeed {
 public:
  ExchangeFeed(Database& db, SqlitePmsStore& store) : db_(db), store_(store) {}

  // Sets the starting point on the first run.
  void Begin();
  // Gives the engine the rows stored since the last call (at most `limit` of each
  // table); returns how many. Cheap when no other connection wrote meanwhile.
  int Feed(pms::Engine& engine, const pms::Instant& now, int limit = 200);

 private:
  int FeedCalls(pms::Engine& engine, const pms::Instant& now, int limit);
  int FeedWakeups(pms::Engine& engine, const pms::Instant& now, int limit);
  int FeedRoomStatus(pms::Engine& engine, const pms::Instant& now, int limit);
  std::int64_t Cursor(const char* column);
  void Advance(const char* column, std::int64_t id);

  Database& db_;
  SqlitePmsStore& store_;
  std::optional<std::int64_t> seenVersion_;
};

// The wake-up status number in a wake-up record's event code ("B3": 3); none when
// the code carries none.
std::optional<int> WakeupStatusOf(std::string_view kind, std::string_view eventCode);

}  // namespace pbx::host
