// SPDX-License-Identifier: Apache-2.0
#include "host/pms/exchange_feed.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "host/store/record_kinds.h"

namespace pbx::host {
namespace {

// The cursors' columns in pms_meta, and the tables they follow: this program's
// own names, never the database's text.
constexpr const char* kCalls = "calls_fed";
constexpr const char* kWakeups = "wakeups_fed";
constexpr const char* kRoomStatus = "room_status_fed";

pms::DateTime DateTimeOf(const std::optional<std::string>& iso) {
  if (!iso) return {};
  return pms::ParseIso(*iso).value_or(pms::DateTime{});
}

}  // namespace

std::optional<int> WakeupStatusOf(std::string_view kind, std::string_view eventCode) {
  if (kind == record_kind::kWakeupAnswered) return 3;
  if (kind != record_kind::kWakeupNotAnswered) return std::nullopt;
  if (eventCode.size() < 2 || eventCode.front() != 'B') return 0;
  int status = 0;
  const auto [end, error] =
      std::from_chars(eventCode.data() + 1, eventCode.data() + eventCode.size(), status);
  return error == std::errc() && end == eventCode.data() + eventCode.size() ? status : 0;
}

void ExchangeFeed::Begin() {
  Transaction tx(db_);
  db_.Exec(
      "UPDATE pms_meta SET "
      "calls_fed = coalesce(calls_fed, (SELECT coalesce(max(id), 0) FROM call_records)), "
      "wakeups_fed = coalesce(wakeups_fed, (SELECT coalesce(max(id), 0) FROM wakeups)), "
      "room_status_fed = coalesce(room_status_fed, (SELECT coalesce(max(id), 0) FROM room_status)) "
      "WHERE id = 1");
  tx.Commit();
}

std::int64_t ExchangeFeed::Cursor(const char* column) {
  Statement read(db_, (std::string("SELECT coalesce(") + column + ", 0) FROM pms_meta").c_str());
  return read.Step() ? read.Int(0) : 0;
}

void ExchangeFeed::Advance(const char* column, std::int64_t id) {
  Statement(db_, (std::string("UPDATE pms_meta SET ") + column + " = ? WHERE id = 1").c_str())
      .BindAll(id)
      .Run();
}

int ExchangeFeed::Feed(pms::Engine& engine, const pms::Instant& now, int limit) {
  Statement version(db_, "PRAGMA data_version");
  const std::int64_t current = version.Step() ? version.Int(0) : 0;
  if (seenVersion_ == current) return 0;
  seenVersion_ = current;
  const int calls = FeedCalls(engine, now, limit);
  const int wakeups = FeedWakeups(engine, now, limit);
  const int statuses = FeedRoomStatus(engine, now, limit);
  // A table with more rows than one pass takes: the next pass reads on.
  if (calls == limit || wakeups == limit || statuses == limit) seenVersion_.reset();
  return calls + wakeups + statuses;
}

// Gives one record to the engine unless a posting came from it already (the feed
// stopped between the two before a restart); the postings it adds name it.
template <typename Give>
void GiveOnce(SqlitePmsStore& store, const std::string& source, Give&& give) {
  if (store.HasPostingFrom(source)) return;
  store.SetSource(source);
  struct Reset {
    SqlitePmsStore& store;
    ~Reset() { store.SetSource(std::nullopt); }
  } reset{store};
  give();
}

// The rows are read whole before the engine writes: a select left open would keep
// the engine's writes from committing until it ends.
int ExchangeFeed::FeedCalls(pms::Engine& engine, const pms::Instant& now, int limit) {
  std::vector<std::pair<std::int64_t, pms::CallData>> calls;
  {
    Statement rows(db_,
                   "SELECT c.id, c.start, c.duration_s, c.extension, c.meter_pulses, "
                   "c.called_number, h.amount_cents FROM call_records c "
                   "LEFT JOIN call_charges h ON h.call_id = c.id WHERE c.id > ? ORDER BY c.id "
                   "LIMIT ?");
    rows.BindAll(Cursor(kCalls), std::int64_t{limit});
    while (rows.Step()) {
      calls.emplace_back(rows.Int(0), pms::CallData{rows.Text(3), DateTimeOf(rows.OptionalText(1)),
                                                    rows.OptionalInt(2).value_or(0), rows.Text(5),
                                                    rows.Int(4), rows.OptionalInt(6)});
    }
  }
  for (const auto& [id, call] : calls) {
    GiveOnce(store_, "call_records:" + std::to_string(id), [&] { engine.Call(call, now); });
    Advance(kCalls, id);
  }
  return static_cast<int>(calls.size());
}

namespace {

struct Report {
  std::int64_t id;
  std::string a, b, c;
};

std::vector<Report> ReadReports(Database& db, const char* sql, std::int64_t after, int limit) {
  Statement rows(db, sql);
  rows.BindAll(after, std::int64_t{limit});
  std::vector<Report> reports;
  while (rows.Step())
    reports.push_back({rows.Int(0), rows.Text(1), rows.Text(2), rows.Text(3)});
  return reports;
}

}  // namespace

int ExchangeFeed::FeedWakeups(pms::Engine& engine, const pms::Instant& now, int limit) {
  const std::vector<Report> rows = ReadReports(
      db_, "SELECT id, kind, extension, event_code FROM wakeups WHERE id > ? ORDER BY id LIMIT ?",
      Cursor(kWakeups), limit);
  for (const Report& row : rows) {
    // Kinds 14 and 15 confirm queued commands: those reach the engine through
    // their request rows.
    if (const std::optional<int> status = WakeupStatusOf(row.a, row.c))
      engine.WakeupResult(row.b, *status, now);
    Advance(kWakeups, row.id);
  }
  return static_cast<int>(rows.size());
}

int ExchangeFeed::FeedRoomStatus(pms::Engine& engine, const pms::Instant& now, int limit) {
  const std::vector<Report> rows = ReadReports(db_,
                                               "SELECT id, extension, status1, status2 FROM "
                                               "room_status WHERE id > ? ORDER BY id LIMIT ?",
                                               Cursor(kRoomStatus), limit);
  for (const Report& row : rows) {
    GiveOnce(store_, "room_status:" + std::to_string(row.id),
             [&] { engine.RoomStatus(row.a, row.b, row.c, now); });
    Advance(kRoomStatus, row.id);
  }
  return static_cast<int>(rows.size());
}

}  // namespace pbx::host
