// SPDX-License-Identifier: Apache-2.0
#include "store.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <tuple>

#include "chain/names.h"

namespace pbx::host {

namespace {

// Each entry brings the schema from its index to the next version; PRAGMA
// user_version holds the version a file has reached.
constexpr std::array<const char*, kSchemaVersion> kMigrations = {
    R"sql(
CREATE TABLE requests (
  id INTEGER PRIMARY KEY,
  code TEXT NOT NULL,
  extension TEXT NOT NULL,
  class_value TEXT,
  wakeup_date TEXT,
  wakeup_time TEXT,
  state TEXT NOT NULL DEFAULT 'pending'
    CHECK (state IN ('pending', 'sent', 'done', 'failed')),
  retries INTEGER NOT NULL DEFAULT 0,
  result_code TEXT,
  queued_at TEXT NOT NULL,
  sent_at TEXT,
  finished_at TEXT
);
CREATE INDEX requests_by_state ON requests (state, id);
CREATE TABLE call_records (
  id INTEGER PRIMARY KEY,
  received_at TEXT NOT NULL,
  call_date TEXT,
  start TEXT,
  duration_s INTEGER,
  extension TEXT NOT NULL,
  meter_pulses INTEGER NOT NULL,
  called_number TEXT NOT NULL
);
CREATE INDEX call_records_by_start ON call_records (start);
CREATE TABLE wakeups (
  id INTEGER PRIMARY KEY,
  received_at TEXT NOT NULL,
  kind TEXT NOT NULL,
  first_time TEXT,
  second_time TEXT,
  extension TEXT NOT NULL,
  third_time TEXT,
  event_code TEXT NOT NULL
);
CREATE TABLE room_status (
  id INTEGER PRIMARY KEY,
  received_at TEXT NOT NULL,
  kind TEXT NOT NULL,
  at TEXT,
  at2 TEXT,
  extension TEXT NOT NULL,
  status1 TEXT NOT NULL,
  status2 TEXT NOT NULL
);
CREATE TABLE alarm_acks (
  id INTEGER PRIMARY KEY,
  received_at TEXT NOT NULL,
  kind TEXT NOT NULL,
  at TEXT,
  at2 TEXT,
  extension TEXT NOT NULL
);
CREATE TABLE alarms (
  id INTEGER PRIMARY KEY,
  received_at TEXT NOT NULL,
  kind TEXT NOT NULL,
  now TEXT,
  at TEXT,
  extension TEXT NOT NULL,
  event_code TEXT NOT NULL
);
CREATE TABLE class_reports (
  id INTEGER PRIMARY KEY,
  received_at TEXT NOT NULL,
  kind TEXT NOT NULL,
  now TEXT,
  extension TEXT NOT NULL,
  class_text TEXT NOT NULL
);
CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  received_at TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('alarm', 'wakeup')),
  extension TEXT NOT NULL,
  at TEXT,
  event_code TEXT NOT NULL
);
CREATE TABLE link_states (
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  failing INTEGER NOT NULL
);
CREATE TABLE operator_log (
  id INTEGER PRIMARY KEY,
  at TEXT,
  text TEXT NOT NULL
);
)sql",
    // ---- 1 -> 2: each record stored once; a copy the exchange sent again counts
    // in `copies` (rows already there were received once). The indexes find a
    // copy among the day's rows of its extension. A running link's heartbeat, per
    // port number, for `pbxhost status`.
    R"sql(
ALTER TABLE call_records ADD COLUMN copies INTEGER NOT NULL DEFAULT 1;
ALTER TABLE wakeups ADD COLUMN copies INTEGER NOT NULL DEFAULT 1;
ALTER TABLE room_status ADD COLUMN copies INTEGER NOT NULL DEFAULT 1;
ALTER TABLE alarm_acks ADD COLUMN copies INTEGER NOT NULL DEFAULT 1;
ALTER TABLE alarms ADD COLUMN copies INTEGER NOT NULL DEFAULT 1;
ALTER TABLE class_reports ADD COLUMN copies INTEGER NOT NULL DEFAULT 1;
ALTER TABLE events ADD COLUMN copies INTEGER NOT NULL DEFAULT 1;
CREATE INDEX wakeups_by_extension ON wakeups (extension, received_at);
CREATE INDEX room_status_by_extension ON room_status (extension, received_at);
CREATE INDEX alarm_acks_by_extension ON alarm_acks (extension, received_at);
CREATE INDEX alarms_by_extension ON alarms (extension, received_at);
CREATE INDEX class_reports_by_extension ON class_reports (extension, received_at);
CREATE INDEX events_by_extension ON events (extension, received_at);
CREATE TABLE heartbeat (
  port_number INTEGER PRIMARY KEY,
  pid INTEGER NOT NULL,
  beat_at TEXT NOT NULL,
  phase TEXT NOT NULL,
  store_failed INTEGER NOT NULL DEFAULT 0,
  last_record_at TEXT,
  last_answer_at TEXT
);
)sql",
    // ---- end of 1 -> 2
    // ---- step to user_version 3: call charges ----
    // The charge of each call record, rated when the record was stored, with the
    // version of the tariff used, so that a later tariff never rewrites an old
    // bill. A table of its own: the call records stay as the exchange sent them.
    // No amount: the tariff could not rate the call; rule says why.
    R"sql(
CREATE TABLE IF NOT EXISTS call_charges (
  call_id INTEGER PRIMARY KEY REFERENCES call_records (id) ON DELETE CASCADE,
  amount_cents INTEGER,
  currency TEXT NOT NULL,
  tariff_version TEXT NOT NULL,
  rule TEXT NOT NULL
);
)sql",
    // ---- end of the step to user_version 3 ----
    // ---- step to user_version 4: the outbox to the chain's centre ----
    // Every row of a forwarded table gets an entry in the outbox, by an AFTER
    // INSERT trigger (made by OutboxTriggers below), so a row and its entry commit
    // in one transaction; a copy only counts in its row and adds none. seq is the
    // commit order; AUTOINCREMENT so that a seq is never given twice even after
    // the outbox was emptied by confirmations (the forwarder reads on from the last
    // seq it took, and the centre orders by it). An entry leaves the outbox when
    // the centre confirms it has committed the row.
    //
    // A command queued by the centre keeps the centre's id (unique: a command
    // delivered twice is queued once). A command's end, done or failed, is a row of
    // command_results, written by a trigger once per request. A command of the
    // centre's that the site refuses to queue (a bad field, a wake-up time already
    // passed here) is a row too, state refused with the reason and no request,
    // once per id: the centre learns of it and stops sending it.
    //
    // forward_state: the forwarder's view of the broker and the centre, for
    // `pbxhost status`.
    //
    // Rows already there are given entries in the order they were received, so
    // that an upgraded site forwards its history once forwarding is on.
    R"sql(
CREATE TABLE outbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  tbl TEXT NOT NULL,
  row_id INTEGER NOT NULL,
  committed_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  published_at TEXT,
  UNIQUE (tbl, row_id)
);
ALTER TABLE requests ADD COLUMN central_id TEXT;
CREATE UNIQUE INDEX requests_by_central_id ON requests (central_id)
  WHERE central_id IS NOT NULL;
CREATE TABLE command_results (
  id INTEGER PRIMARY KEY,
  request_id INTEGER UNIQUE REFERENCES requests (id),
  central_id TEXT,
  state TEXT NOT NULL CHECK (state IN ('done', 'failed', 'refused')),
  result_code TEXT,
  at TEXT NOT NULL,
  reason TEXT,
  CHECK ((state = 'refused') = (request_id IS NULL))
);
CREATE UNIQUE INDEX command_results_refused ON command_results (central_id)
  WHERE state = 'refused';
INSERT INTO command_results (request_id, central_id, state, result_code, at)
  SELECT id, NULL, state, CASE state WHEN 'failed' THEN result_code END,
         coalesce(finished_at, queued_at)
  FROM requests WHERE state IN ('done', 'failed') ORDER BY id;
CREATE TRIGGER requests_finished AFTER UPDATE OF state ON requests
  WHEN NEW.state IN ('done', 'failed') AND OLD.state NOT IN ('done', 'failed')
BEGIN
  INSERT OR IGNORE INTO command_results (request_id, central_id, state, result_code, at)
  VALUES (NEW.id, NEW.central_id, NEW.state, CASE NEW.state WHEN 'failed' THEN NEW.result_code END,
          coalesce(NEW.finished_at, strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime')));
END;
CREATE TABLE forward_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  site TEXT NOT NULL,
  broker TEXT NOT NULL,
  connected INTEGER NOT NULL,
  hub_online INTEGER NOT NULL,
  at TEXT NOT NULL
);
)sql",
    // ---- end of the step to user_version 4 ----
};

// The forwarded tables and the column that says when a row was written, for the
// outbox's backfill in the order the rows came.
struct OutboxTable {
  std::string_view name;
  std::string_view writtenAt;
};
constexpr std::array<OutboxTable, chain::kForwardedTables.size()> kOutboxTables = {{
    {"call_records", "received_at"},
    {"wakeups", "received_at"},
    {"room_status", "received_at"},
    {"alarm_acks", "received_at"},
    {"alarms", "received_at"},
    {"class_reports", "received_at"},
    {"events", "received_at"},
    {"link_states", "at"},
    {"requests", "queued_at"},
    {"command_results", "at"},
}};
constexpr bool SameTables() {
  for (std::size_t i = 0; i < kOutboxTables.size(); ++i)
    if (kOutboxTables[i].name != chain::kForwardedTables[i]) return false;
  return true;
}
static_assert(SameTables(), "the outbox's tables are the chain's forwarded tables");

// The backfill, then per table: an entry for each new row, and the entry of a row
// deleted before it was forwarded goes with it (the write probe's rows). Texts of
// this program's own constants only.
std::string OutboxTriggers() {
  std::string sql =
      "INSERT INTO outbox (tbl, row_id, committed_at) SELECT tbl, id, "
      "coalesce(strftime('%Y-%m-%dT%H:%M:%fZ', t, 'utc'), "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) FROM (";
  for (std::size_t i = 0; i < kOutboxTables.size(); ++i) {
    const std::string name(kOutboxTables[i].name);
    if (i > 0) sql += " UNION ALL ";
    sql += "SELECT '" + name + "' AS tbl, id, " + std::string(kOutboxTables[i].writtenAt) +
           " AS t, " + std::to_string(i) + " AS k FROM " + name;
  }
  sql += ") ORDER BY t, k, id;\n";
  for (const OutboxTable& table : kOutboxTables) {
    const std::string name(table.name);
    sql += "CREATE TRIGGER " + name + "_outbox AFTER INSERT ON " + name +
           " BEGIN INSERT INTO outbox (tbl, row_id) VALUES ('" + name + "', NEW.id); END;\n" +
           "CREATE TRIGGER " + name + "_outbox_gone AFTER DELETE ON " + name +
           " BEGIN DELETE FROM outbox WHERE tbl = '" + name + "' AND row_id = OLD.id; END;\n";
  }
  return sql;
}

constexpr const char* kRequestColumns =
    "id, code, extension, class_value, wakeup_date, wakeup_time, state, retries, result_code, "
    "queued_at, sent_at, finished_at";

RequestRow ReadRequest(const Statement& s) {
  RequestRow row;
  row.id = s.Int(0);
  row.request.code = s.Text(1);
  row.request.extension = s.Text(2);
  row.request.classValue = s.OptionalText(3);
  row.request.wakeupDate = s.OptionalText(4);
  row.request.wakeupTime = s.OptionalText(5);
  row.state = s.Text(6);
  row.retries = s.Int(7);
  row.resultCode = s.OptionalText(8);
  row.queuedAt = s.Text(9);
  row.sentAt = s.OptionalText(10);
  row.finishedAt = s.OptionalText(11);
  return row;
}

std::string OrDash(const std::optional<std::string>& text) {
  return text ? *text : "-";
}

// The statements that make one commit durable: the connection writes with
// synchronous=NORMAL (in WAL mode a commit then costs no fsync, and the file stays
// whole whatever happens), and a record's transaction alone is written with FULL.
// The pragma cannot change inside a transaction, so it brackets it.
constexpr const char* kSyncFull = "PRAGMA synchronous = FULL";
constexpr const char* kSyncNormal = "PRAGMA synchronous = NORMAL";

}  // namespace

// A record table's statements: find a copy received since the last parameter
// (the record's values first, then the window's start), count it, or insert the
// record.
struct RecordSql {
  const char* find;
  const char* countCopy;
  const char* insert;
};

namespace {

// A copy's lookup compares the fields the exchange sent (never the driver's "now",
// which differs between two copies); IS rather than = so that a NULL field (an
// invalid date-time) matches itself.
const RecordSql kCallSql{
    "SELECT id FROM call_records WHERE call_date IS ? AND start IS ? AND duration_s IS ? "
    "AND extension = ? AND meter_pulses = ? AND called_number = ? AND received_at >= ? "
    "ORDER BY id DESC LIMIT 1",
    "UPDATE call_records SET copies = copies + 1 WHERE id = ?",
    "INSERT INTO call_records (received_at, call_date, start, duration_s, extension, "
    "meter_pulses, called_number) VALUES (?, ?, ?, ?, ?, ?, ?)"};
const RecordSql kWakeupSql{
    "SELECT id FROM wakeups WHERE kind = ? AND extension = ? AND third_time IS ? "
    "AND event_code = ? AND received_at >= ? ORDER BY id DESC LIMIT 1",
    "UPDATE wakeups SET copies = copies + 1 WHERE id = ?",
    "INSERT INTO wakeups (received_at, kind, first_time, second_time, extension, third_time, "
    "event_code) VALUES (?, ?, ?, ?, ?, ?, ?)"};
const RecordSql kRoomStatusSql{
    "SELECT id FROM room_status WHERE kind = ? AND at IS ? AND at2 IS ? AND extension = ? "
    "AND status1 = ? AND status2 = ? AND received_at >= ? ORDER BY id DESC LIMIT 1",
    "UPDATE room_status SET copies = copies + 1 WHERE id = ?",
    "INSERT INTO room_status (received_at, kind, at, at2, extension, status1, status2) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)"};
const RecordSql kAlarmAckSql{
    "SELECT id FROM alarm_acks WHERE kind = ? AND at IS ? AND at2 IS ? AND extension = ? "
    "AND received_at >= ? ORDER BY id DESC LIMIT 1",
    "UPDATE alarm_acks SET copies = copies + 1 WHERE id = ?",
    "INSERT INTO alarm_acks (received_at, kind, at, at2, extension) VALUES (?, ?, ?, ?, ?)"};
const RecordSql kAlarmSql{
    "SELECT id FROM alarms WHERE kind = ? AND at IS ? AND extension = ? AND event_code = ? "
    "AND received_at >= ? ORDER BY id DESC LIMIT 1",
    "UPDATE alarms SET copies = copies + 1 WHERE id = ?",
    "INSERT INTO alarms (received_at, kind, now, at, extension, event_code) "
    "VALUES (?, ?, ?, ?, ?, ?)"};
// A class report carries no time of the exchange's (only the driver's now): no key.
const RecordSql kClassSql{
    "", "",
    "INSERT INTO class_reports (received_at, kind, now, extension, class_text) "
    "VALUES (?, ?, ?, ?, ?)"};
const RecordSql kEventSql{
    "SELECT id FROM events WHERE source = ? AND extension = ? AND at IS ? AND event_code = ? "
    "AND received_at >= ? ORDER BY id DESC LIMIT 1",
    "UPDATE events SET copies = copies + 1 WHERE id = ?",
    "INSERT INTO events (received_at, source, extension, at, event_code) VALUES (?, ?, ?, ?, ?)"};

// How far back a copy is looked for: the exchange sends a record again within
// seconds of the lost ACK, or after a restart of the link; a day covers both.
constexpr int kCopyWindowDays = 1;

}  // namespace

Store::Store(const std::string& path, StoreOpen open)
    : path_(path), db_(path, open == StoreOpen::kCreate) {
  // WAL: the link writes while another process reads or queues. A memory database
  // stays in its own journal mode.
  db_.Exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
  Migrate();
  db_.Exec(kSyncNormal);
}

Statement& Store::Prepared(const char* sql) {
  std::unique_ptr<Statement>& statement = prepared_[sql];
  if (!statement) statement = std::make_unique<Statement>(db_, sql);
  return *statement;
}

// One durable transaction: the lookup of a copy, then its count or the new row.
// A failure anywhere rolls it all back, and the record is refused.
template <typename Key, typename Values>
bool Store::AddRecord(const RecordSql& sql, bool keyed, const Key& key, const Values& values,
                      const CivilTime& now,
                      const std::function<void(std::int64_t rowId)>& withNewRow) {
  Prepared(kSyncFull).Run();
  struct Relax {
    Store& store;
    ~Relax() {
      try {
        store.Prepared(kSyncNormal).Run();
      } catch (const SqliteError&) {
        // Left at FULL: slower, never less safe.
      }
    }
  } relax{*this};
  Transaction tx(db_);
  std::optional<std::int64_t> copy;
  if (keyed) {
    Statement& find = Prepared(sql.find);
    const std::string from = IsoDateTime(AddDays(now, -kCopyWindowDays));
    std::apply([&](const auto&... k) { find.BindAll(k..., from); }, key);
    if (find.Step()) copy = find.Int(0);
    find.Reset();
  }
  if (copy) {
    Prepared(sql.countCopy).Bind(1, *copy).Run();
  } else {
    Statement& insert = Prepared(sql.insert);
    std::apply([&](const auto&... v) { insert.BindAll(IsoDateTime(now), v...); }, values);
    insert.Run();
    if (withNewRow) withNewRow(db_.LastInsertId());
  }
  tx.Commit();
  return !copy;
}

void Store::Migrate() {
  Transaction tx(db_);
  Statement version(db_, "PRAGMA user_version");
  const int have = version.Step() ? static_cast<int>(version.Int(0)) : 0;
  version.Reset();
  if (have > kSchemaVersion) {
    throw SqliteError("database schema version " + std::to_string(have) +
                      " is newer than this pbxhost (" + std::to_string(kSchemaVersion) + ")");
  }
  for (int v = have; v < kSchemaVersion; ++v) {
    db_.Exec(kMigrations[static_cast<std::size_t>(v)]);
    if (v == 3) db_.Exec(OutboxTriggers().c_str());
  }
  if (have != kSchemaVersion) {
    // PRAGMA takes no bound parameters; the value is this program's own constant.
    const std::string set = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    db_.Exec(set.c_str());
  }
  tx.Commit();
}

std::int64_t Store::Queue(const NewRequest& request, const CivilTime& now) {
  // The operator was told it is queued: durable like a record.
  db_.Exec(kSyncFull);
  Transaction tx(db_);
  Statement(db_,
            "INSERT INTO requests (code, extension, class_value, wakeup_date, "
            "wakeup_time, queued_at) VALUES (?, ?, ?, ?, ?, ?)")
      .BindAll(request.code, request.extension, request.classValue, request.wakeupDate,
               request.wakeupTime, IsoDateTime(now))
      .Run();
  const std::int64_t id = db_.LastInsertId();
  tx.Commit();
  queueEmptyAt_.reset();
  db_.Exec(kSyncNormal);
  return id;
}

std::optional<RequestRow> Store::TakeOldestPending(const CivilTime& now) {
  Statement& version = Prepared("PRAGMA data_version");
  const std::int64_t seen = version.Step() ? version.Int(0) : -1;
  version.Reset();
  if (queueEmptyAt_ == seen) return std::nullopt;
  Transaction tx(db_);
  const std::string sql = std::string("SELECT ") + kRequestColumns +
                          " FROM requests WHERE state = 'pending' ORDER BY id LIMIT 1";
  Statement select(db_, sql.c_str());
  if (!select.Step()) {
    queueEmptyAt_ = seen;
    return std::nullopt;
  }
  RequestRow row = ReadRequest(select);
  select.Reset();
  Statement mark(db_, "UPDATE requests SET state = 'sent', retries = 0, sent_at = ? WHERE id = ?");
  mark.Bind(1, IsoDateTime(now)).Bind(2, row.id).Run();
  tx.Commit();
  row.state = kStateSent;
  row.sentAt = IsoDateTime(now);
  return row;
}

void Store::SetRetries(std::int64_t id, std::int64_t retries) {
  Statement update(db_, "UPDATE requests SET retries = ? WHERE id = ?");
  update.Bind(1, retries).Bind(2, id).Run();
}

void Store::MarkFailed(std::int64_t id, std::string_view resultCode, const CivilTime& now) {
  Statement update(db_,
                   "UPDATE requests SET state = 'failed', result_code = ?, finished_at = ? "
                   "WHERE id = ?");
  update.Bind(1, resultCode).Bind(2, IsoDateTime(now)).Bind(3, id).Run();
}

void Store::MarkDone(std::int64_t id, const CivilTime& now) {
  Statement update(db_,
                   "UPDATE requests SET state = CASE state WHEN 'failed' THEN 'failed' "
                   "ELSE 'done' END, finished_at = ? WHERE id = ?");
  update.Bind(1, IsoDateTime(now)).Bind(2, id).Run();
}

int Store::RequeueSent() {
  Statement update(db_, "UPDATE requests SET state = 'pending' WHERE state = 'sent'");
  update.Run();
  queueEmptyAt_.reset();
  return db_.Changes();
}

std::optional<RequestRow> Store::Request(std::int64_t id) {
  const std::string sql = std::string("SELECT ") + kRequestColumns + " FROM requests WHERE id = ?";
  Statement select(db_, sql.c_str());
  select.Bind(1, id);
  if (!select.Step()) return std::nullopt;
  return ReadRequest(select);
}

std::vector<RequestRow> Store::Requests() {
  const std::string sql = std::string("SELECT ") + kRequestColumns + " FROM requests ORDER BY id";
  Statement select(db_, sql.c_str());
  std::vector<RequestRow> rows;
  while (select.Step())
    rows.push_back(ReadRequest(select));
  return rows;
}

bool Store::Add(const CallRow& row, const CivilTime& now) {
  const auto values = std::tie(row.callDate, row.start, row.durationSeconds, row.extension,
                               row.meterPulses, row.calledNumber);
  return AddRecord(kCallSql, row.start.has_value(), values, values, now);
}

bool Store::Add(const CallRow& row, const Charge& charge, const CivilTime& now) {
  const auto values = std::tie(row.callDate, row.start, row.durationSeconds, row.extension,
                               row.meterPulses, row.calledNumber);
  return AddRecord(kCallSql, row.start.has_value(), values, values, now, [&](std::int64_t id) {
    Prepared(
        "INSERT INTO call_charges (call_id, amount_cents, currency, tariff_version, rule) "
        "VALUES (?, ?, ?, ?, ?)")
        .BindAll(id, charge.cents, charge.currency, charge.tariffVersion, charge.rule)
        .Run();
  });
}

// A wake-up result ("28", "29") is the exchange's record, with its time; the
// confirmations of queued commands ("14", "15") are the driver's own.
bool Store::Add(const WakeupRow& row, const CivilTime& now) {
  const bool result = row.kind == "28" || row.kind == "29";
  return AddRecord(
      kWakeupSql, result && row.third.has_value(),
      std::tie(row.kind, row.extension, row.third, row.eventCode),
      std::tie(row.kind, row.first, row.second, row.extension, row.third, row.eventCode), now);
}

bool Store::Add(const RoomStatusRow& row, const CivilTime& now) {
  const auto values = std::tie(row.kind, row.at, row.at2, row.extension, row.status1, row.status2);
  return AddRecord(kRoomStatusSql, row.at.has_value(), values, values, now);
}

bool Store::Add(const AlarmAckRow& row, const CivilTime& now) {
  const auto values = std::tie(row.kind, row.at, row.at2, row.extension);
  return AddRecord(kAlarmAckSql, row.at.has_value(), values, values, now);
}

bool Store::Add(const AlarmRow& row, const CivilTime& now) {
  return AddRecord(kAlarmSql, row.at.has_value(),
                   std::tie(row.kind, row.at, row.extension, row.eventCode),
                   std::tie(row.kind, row.now, row.at, row.extension, row.eventCode), now);
}

bool Store::Add(const ClassRow& row, const CivilTime& now) {
  const auto values = std::tie(row.kind, row.now, row.extension, row.classText);
  return AddRecord(kClassSql, false, values, values, now);
}

// An alarm's event carries the record's time; a wake-up's only the driver's now.
bool Store::Add(const EventRow& row, const CivilTime& now) {
  const auto values = std::tie(row.source, row.extension, row.at, row.eventCode);
  return AddRecord(kEventSql, row.source == "alarm" && row.at.has_value(), values, values, now);
}

void Store::AddLinkState(bool failing, const CivilTime& now) {
  Prepared("INSERT INTO link_states (at, failing) VALUES (?, ?)")
      .BindAll(IsoDateTime(now), std::int64_t{failing ? 1 : 0})
      .Run();
}

void Store::AddLog(const std::optional<std::string>& at, std::string_view text) {
  Prepared("INSERT INTO operator_log (at, text) VALUES (?, ?)").BindAll(at, text).Run();
}

void Store::Beat(const Heartbeat& beat) {
  Prepared(
      "INSERT INTO heartbeat (port_number, pid, beat_at, phase, store_failed, last_record_at, "
      "last_answer_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (port_number) DO UPDATE SET "
      "pid = excluded.pid, beat_at = excluded.beat_at, phase = excluded.phase, "
      "store_failed = excluded.store_failed, last_record_at = excluded.last_record_at, "
      "last_answer_at = excluded.last_answer_at")
      .BindAll(beat.portNumber, beat.pid, beat.beatAt, beat.phase,
               std::int64_t{beat.storeFailed ? 1 : 0}, beat.lastRecordAt, beat.lastAnswerAt)
      .Run();
}

std::optional<Heartbeat> Store::LastBeat(std::int64_t portNumber) {
  Statement select(db_,
                   "SELECT port_number, pid, beat_at, phase, store_failed, last_record_at, "
                   "last_answer_at FROM heartbeat WHERE port_number = ?");
  select.Bind(1, portNumber);
  if (!select.Step()) return std::nullopt;
  return Heartbeat{select.Int(0),         select.Int(1),      select.Text(2),
                   select.Text(3),        select.Int(4) != 0, select.OptionalText(5),
                   select.OptionalText(6)};
}

std::int64_t Store::PendingCount() {
  Statement& count = Prepared("SELECT count(*) FROM requests WHERE state = 'pending'");
  const std::int64_t n = count.Step() ? count.Int(0) : 0;
  count.Reset();
  return n;
}

std::vector<StoredCall> Store::Calls(const std::optional<std::string>& since) {
  return Calls(CallFilter{since, std::nullopt, std::nullopt, std::nullopt});
}

std::vector<StoredCall> Store::Calls(const CallFilter& filter) {
  Statement select(db_,
                   "SELECT c.id, c.received_at, c.call_date, c.start, c.duration_s, c.extension, "
                   "c.meter_pulses, c.called_number, c.copies, ch.call_id, ch.amount_cents, "
                   "ch.currency, ch.tariff_version, ch.rule FROM call_records c "
                   "LEFT JOIN call_charges ch ON ch.call_id = c.id "
                   "WHERE (?1 IS NULL OR c.start >= ?1) AND (?2 IS NULL OR c.start <= ?2) "
                   "AND (?3 IS NULL OR c.extension = ?3) AND (?4 IS NULL OR c.id > ?4) "
                   "ORDER BY c.start, c.id");
  select.BindAll(filter.since, filter.until, filter.extension, filter.afterId);
  std::vector<StoredCall> calls;
  while (select.Step()) {
    StoredCall c;
    c.id = select.Int(0);
    c.receivedAt = select.Text(1);
    c.call.callDate = select.OptionalText(2);
    c.call.start = select.OptionalText(3);
    c.call.durationSeconds = select.OptionalInt(4);
    c.call.extension = select.Text(5);
    c.call.meterPulses = select.Int(6);
    c.call.calledNumber = select.Text(7);
    c.copies = select.Int(8);
    if (select.OptionalInt(9))
      c.charge = Charge{select.OptionalInt(10), select.Text(11), select.Text(12), select.Text(13)};
    calls.push_back(std::move(c));
  }
  return calls;
}

std::vector<TimelineEntry> Store::Timeline() {
  std::vector<TimelineEntry> entries;
  const auto collect = [&](const char* sql, const char* table, auto details) {
    Statement select(db_, sql);
    while (select.Step())
      entries.push_back({select.Text(0), table, select.Text(1), details(select)});
  };
  // A confirmation carries only the date of the call (at midnight); the time the
  // command asked for is in the queue row it confirms: the latest one of that code,
  // extension and date queued before the confirmation arrived.
  collect(
      "SELECT received_at, extension, kind, first_time, second_time, third_time, event_code, "
      "(SELECT r.wakeup_time FROM requests r WHERE r.code = '64' AND w.kind = '14' "
      "AND r.extension = w.extension AND r.wakeup_date = substr(w.second_time, 1, 10) "
      "AND r.queued_at <= w.received_at ORDER BY r.id DESC LIMIT 1) "
      "FROM wakeups w ORDER BY id",
      "wake-up", [](const Statement& s) {
        const std::string kind = s.Text(2);
        if (kind == "14" || kind == "15") {
          const std::string asked = s.IsNull(7) ? "" : ", asked for " + s.Text(7);
          return std::string(kind == "14" ? "set" : "cancelled") + " for " +
                 OrDash(s.OptionalText(4)) + asked + " (kind " + kind + ")";
        }
        return "result " + s.Text(6) + " at " + OrDash(s.OptionalText(5)) + " (kind " + kind + ")";
      });
  collect("SELECT received_at, extension, status1, status2, at FROM room_status ORDER BY id",
          "room status", [](const Statement& s) {
            return "status " + s.Text(2) + "-" + s.Text(3) + " at " + OrDash(s.OptionalText(4));
          });
  collect("SELECT received_at, extension, at FROM alarm_acks ORDER BY id", "alarm ack",
          [](const Statement& s) { return "acknowledged at " + OrDash(s.OptionalText(2)); });
  collect("SELECT received_at, extension, event_code, at FROM alarms ORDER BY id", "alarm",
          [](const Statement& s) { return s.Text(2) + " at " + OrDash(s.OptionalText(3)); });
  collect("SELECT received_at, extension, class_text FROM class_reports ORDER BY id", "class",
          [](const Statement& s) { return "class " + s.Text(2); });
  collect("SELECT received_at, extension, source, event_code, at FROM events ORDER BY id", "event",
          [](const Statement& s) {
            return s.Text(2) + " event " + s.Text(3) + " at " + OrDash(s.OptionalText(4));
          });
  collect("SELECT at, '', failing FROM link_states ORDER BY id", "link", [](const Statement& s) {
    return std::string(s.Int(2) != 0 ? "exchange not answering" : "messages arrive again");
  });
  collect(
      "SELECT queued_at, extension, id, code, state, result_code, retries, class_value, "
      "wakeup_date, wakeup_time FROM requests ORDER BY id",
      "request", [](const Statement& s) {
        std::string text = "#" + std::to_string(s.Int(2)) + " code " + s.Text(3);
        if (!s.IsNull(7)) text += " class " + s.Text(7);
        if (!s.IsNull(9)) text += " at " + s.Text(9);
        if (!s.IsNull(8)) text += " on " + s.Text(8);
        text += ": " + s.Text(4);
        if (!s.IsNull(5)) text += " " + s.Text(5);
        if (s.Int(6) > 0) text += ", " + std::to_string(s.Int(6)) + " repeats";
        return text;
      });
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const TimelineEntry& a, const TimelineEntry& b) { return a.receivedAt < b.receivedAt; });
  return entries;
}

std::vector<std::pair<std::optional<std::string>, std::string>> Store::LogLines(int limit) {
  Statement select(db_,
                   "SELECT at, text FROM (SELECT id, at, text FROM operator_log ORDER BY id DESC "
                   "LIMIT ?) ORDER BY id");
  select.Bind(1, std::int64_t{limit});
  std::vector<std::pair<std::optional<std::string>, std::string>> lines;
  while (select.Step())
    lines.emplace_back(select.OptionalText(0), select.Text(1));
  return lines;
}

std::optional<std::uint64_t> Store::FreeSpace() const {
  const std::filesystem::path file(path_);
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// A few rows' worth, with every column and index entry a record has: a probe
// that passes with room for one small row only would let the link start again
// just to meet the full disk at its first record.
void Store::ProbeWrite() {
  constexpr int kRows = 8;
  Transaction tx(db_);
  Statement insert(db_,
                   "INSERT INTO call_records (received_at, call_date, start, duration_s, "
                   "extension, meter_pulses, called_number) VALUES ('9999-12-31T23:59:59', "
                   "'9999-12-31T00:00:00', '9999-12-31T23:59:59', 0, '000000', 0, "
                   "'00000000000000000000')");
  for (int i = 0; i < kRows; ++i)
    insert.Run();
  Statement(db_, "DELETE FROM call_records WHERE id > ?").Bind(1, db_.LastInsertId() - kRows).Run();
  tx.Commit();
}

int Store::PruneLog(const std::string& before) {
  Statement(db_, "DELETE FROM operator_log WHERE at < ?").Bind(1, before).Run();
  return db_.Changes();
}

namespace {

// A row as its columns by name (texts, integers, nulls), without id and copies.
nlohmann::json RowObject(const Statement& s) {
  nlohmann::json row = nlohmann::json::object();
  for (int c = 0; c < s.ColumnCount(); ++c) {
    const std::string name = s.ColumnName(c);
    if (name == "id" || name == "copies") continue;
    if (s.IsNull(c)) {
      row[name] = nullptr;
    } else if (s.IsInteger(c)) {
      row[name] = s.Int(c);
    } else {
      row[name] = s.Text(c);
    }
  }
  return row;
}

// "SELECT * FROM <table> WHERE id = ?" of a forwarded table, by its index; the
// name comes from this program's list, never from the database.
const char* RowSql(std::size_t table) {
  static const auto texts = [] {
    std::array<std::string, kOutboxTables.size()> sql;
    for (std::size_t i = 0; i < sql.size(); ++i)
      sql[i] = "SELECT * FROM " + std::string(kOutboxTables[i].name) + " WHERE id = ?";
    return sql;
  }();
  return texts[table].c_str();
}

}  // namespace

std::vector<OutboxEntry> Store::ReadOutbox(Statement& select) {
  std::vector<OutboxEntry> entries;
  while (select.Step()) {
    OutboxEntry e;
    e.seq = select.Int(0);
    e.table = select.Text(1);
    e.rowId = select.Int(2);
    e.committedAt = select.Text(3);
    e.publishedAt = select.OptionalText(4);
    entries.push_back(std::move(e));
  }
  select.Reset();
  for (OutboxEntry& e : entries) {
    const auto known = std::find_if(kOutboxTables.begin(), kOutboxTables.end(),
                                    [&](const OutboxTable& t) { return t.name == e.table; });
    if (known == kOutboxTables.end()) continue;  // row stays null: not ours to read
    Statement& row = Prepared(RowSql(static_cast<std::size_t>(known - kOutboxTables.begin())));
    row.Bind(1, e.rowId);
    if (row.Step()) e.row = RowObject(row);
    row.Reset();
    if (e.table != "call_records" || e.row.is_null()) continue;
    Statement& charge = Prepared(
        "SELECT amount_cents, currency, tariff_version, rule FROM call_charges WHERE call_id = ?");
    charge.Bind(1, e.rowId);
    e.row["charge"] = charge.Step() ? RowObject(charge) : nlohmann::json(nullptr);
    charge.Reset();
  }
  return entries;
}

std::vector<OutboxEntry> Store::OutboxAfter(std::int64_t seq, int limit) {
  Statement& select = Prepared(
      "SELECT seq, tbl, row_id, committed_at, published_at FROM outbox WHERE seq > ? "
      "ORDER BY seq LIMIT ?");
  select.BindAll(seq, std::int64_t{limit});
  return ReadOutbox(select);
}

std::vector<OutboxEntry> Store::OutboxEntries(const std::vector<std::int64_t>& seqs) {
  std::vector<OutboxEntry> entries;
  Statement& select =
      Prepared("SELECT seq, tbl, row_id, committed_at, published_at FROM outbox WHERE seq = ?");
  for (const std::int64_t seq : seqs) {
    select.Bind(1, seq);
    for (OutboxEntry& e : ReadOutbox(select))
      entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(),
            [](const OutboxEntry& a, const OutboxEntry& b) { return a.seq < b.seq; });
  return entries;
}

void Store::MarkPublished(const std::vector<std::int64_t>& seqs, const std::string& at) {
  if (seqs.empty()) return;
  Transaction tx(db_);
  Statement& mark = Prepared("UPDATE outbox SET published_at = ? WHERE seq = ?");
  for (const std::int64_t seq : seqs)
    mark.BindAll(at, seq).Run();
  tx.Commit();
}

int Store::DeleteConfirmed(const std::vector<std::pair<std::string, std::int64_t>>& tableAndRow) {
  if (tableAndRow.empty()) return 0;
  Transaction tx(db_);
  Statement& erase = Prepared("DELETE FROM outbox WHERE tbl = ? AND row_id = ?");
  int deleted = 0;
  for (const auto& [table, rowId] : tableAndRow) {
    erase.BindAll(table, rowId).Run();
    deleted += db_.Changes();
  }
  tx.Commit();
  return deleted;
}

OutboxCounts Store::CountOutbox() {
  Statement& count =
      Prepared("SELECT count(*), count(*) FILTER (WHERE published_at IS NULL) FROM outbox");
  OutboxCounts counts;
  if (count.Step()) counts = {count.Int(0), count.Int(1)};
  count.Reset();
  return counts;
}

bool Store::RefuseCentral(const std::string& centralId, const std::string& reason,
                          const CivilTime& now) {
  Prepared(
      "INSERT INTO command_results (request_id, central_id, state, result_code, at, reason) "
      "VALUES (NULL, ?, 'refused', NULL, ?, ?) "
      "ON CONFLICT (central_id) WHERE state = 'refused' DO NOTHING")
      .BindAll(centralId, IsoDateTime(now), reason)
      .Run();
  return db_.Changes() == 1;
}

bool Store::CentralKnown(const std::string& centralId) {
  Statement& find = Prepared("SELECT 1 FROM requests WHERE central_id = ?");
  find.Bind(1, centralId);
  const bool known = find.Step();
  find.Reset();
  return known;
}

std::int64_t Store::DataVersion() {
  Statement& version = Prepared("PRAGMA data_version");
  const std::int64_t value = version.Step() ? version.Int(0) : 0;
  version.Reset();
  return value;
}

CentralQueued Store::QueueCentral(const NewRequest& request, const std::string& centralId,
                                  const CivilTime& now) {
  // The centre takes the forwarded row as "accepted": durable like the operator's.
  db_.Exec(kSyncFull);
  Transaction tx(db_);
  Statement(db_,
            "INSERT INTO requests (code, extension, class_value, wakeup_date, wakeup_time, "
            "queued_at, central_id) VALUES (?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (central_id) WHERE central_id IS NOT NULL DO NOTHING")
      .BindAll(request.code, request.extension, request.classValue, request.wakeupDate,
               request.wakeupTime, IsoDateTime(now), centralId)
      .Run();
  const bool queued = db_.Changes() == 1;
  tx.Commit();
  db_.Exec(kSyncNormal);
  if (queued) queueEmptyAt_.reset();
  return queued ? CentralQueued::kNew : CentralQueued::kDuplicate;
}

void Store::SaveForwardState(const ForwardState& state) {
  Prepared(
      "INSERT INTO forward_state (id, site, broker, connected, hub_online, at) "
      "VALUES (1, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET site = excluded.site, "
      "broker = excluded.broker, connected = excluded.connected, "
      "hub_online = excluded.hub_online, at = excluded.at")
      .BindAll(state.site, state.broker, std::int64_t{state.connected ? 1 : 0},
               std::int64_t{state.hubOnline ? 1 : 0}, state.at)
      .Run();
}

std::optional<ForwardState> Store::LoadForwardState() {
  Statement select(db_, "SELECT site, broker, connected, hub_online, at FROM forward_state");
  if (!select.Step()) return std::nullopt;
  return ForwardState{select.Text(0), select.Text(1), select.Int(2) != 0, select.Int(3) != 0,
                      select.Text(4)};
}

Counts Store::CountRows() {
  Statement select(db_,
                   "SELECT (SELECT count(*) FROM call_records), (SELECT count(*) FROM wakeups), "
                   "(SELECT count(*) FROM room_status), (SELECT count(*) FROM alarm_acks), "
                   "(SELECT count(*) FROM alarms), (SELECT count(*) FROM class_reports), "
                   "(SELECT count(*) FROM events), (SELECT count(*) FROM link_states), "
                   "(SELECT count(*) FROM operator_log), "
                   "(SELECT count(*) FROM requests WHERE state = 'pending'), "
                   "(SELECT count(*) FROM requests WHERE state = 'sent'), "
                   "(SELECT count(*) FROM requests WHERE state = 'done'), "
                   "(SELECT count(*) FROM requests WHERE state = 'failed'), "
                   "(SELECT total(copies - 1) FROM call_records) + "
                   "(SELECT total(copies - 1) FROM wakeups) + "
                   "(SELECT total(copies - 1) FROM room_status) + "
                   "(SELECT total(copies - 1) FROM alarm_acks) + "
                   "(SELECT total(copies - 1) FROM alarms) + "
                   "(SELECT total(copies - 1) FROM class_reports) + "
                   "(SELECT total(copies - 1) FROM events)");
  Counts c;
  if (select.Step()) {
    std::int64_t* fields[] = {&c.calls,        &c.wakeups, &c.roomStatus, &c.alarmAcks, &c.alarms,
                              &c.classReports, &c.events,  &c.linkStates, &c.logLines,  &c.pending,
                              &c.sent,         &c.done,    &c.failed,     &c.copies};
    int column = 0;
    for (std::int64_t* field : fields)
      *field = select.Int(column++);
  }
  return c;
}

}  // namespace pbx::host
