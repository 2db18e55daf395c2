// SPDX-License-Identifier: Apache-2.0
#include "host/store/schema.h"

#include <string>
#include <utility>

#include "host/pms/pms_schema.h"

namespace pbx::host {

namespace {

// A step's text, and the function that runs after it when the step needs more
// than SQL (triggers made from the table list).
struct Step {
  const char* sql;
  void (*after)(Database& db) = nullptr;
};

// A copy counted in a row sends the row again, with its count. Texts of this
// program's own constants only, here and below.
std::string CopyTrigger(const ForwardedTable& table) {
  const std::string name(table.name);
  return "CREATE TRIGGER " + name + "_outbox_copy AFTER UPDATE OF copies ON " + name +
         " BEGIN DELETE FROM outbox WHERE tbl = '" + name +
         "' AND row_id = NEW.id; INSERT INTO outbox (tbl, row_id) VALUES ('" + name +
         "', NEW.id); END;\n";
}

// An entry for each new row; a row deleted before it was forwarded (the write
// probe's rows) takes its entry with it.
std::string MakeTriggers(const ForwardedTable& table, bool copies) {
  const std::string name(table.name);
  std::string sql =
      "CREATE TRIGGER " + name + "_outbox AFTER INSERT ON " + name +
      " BEGIN INSERT INTO outbox (tbl, row_id) VALUES ('" + name + "', NEW.id); END;\n" +
      "CREATE TRIGGER " + name + "_outbox_gone AFTER DELETE ON " + name +
      " BEGIN DELETE FROM outbox WHERE tbl = '" + name + "' AND row_id = OLD.id; END;\n";
  if (copies && table.copies) sql += CopyTrigger(table);
  return sql;
}

bool TriggerExists(Database& db, const char* name) {
  Statement find(db, "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?");
  find.Bind(1, std::string_view(name));
  return find.Step();
}

// A table a step made: a step of an earlier version knows only the tables made
// before it (a table declared for forwarding today may come in a later step).
bool TableExists(Database& db, std::string_view name) {
  Statement find(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  find.Bind(1, name);
  return find.Step();
}

// Every row of the forwarded tables gets an entry, in the order the rows were
// written (committed_at from that time, in UTC).
std::string Backfill(Database& db) {
  std::string sql =
      "INSERT INTO outbox (tbl, row_id, committed_at) SELECT tbl, id, "
      "coalesce(strftime('%Y-%m-%dT%H:%M:%fZ', t, 'utc'), "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) FROM (";
  bool first = true;
  for (std::size_t i = 0; i < kForwardedTables.size(); ++i) {
    const std::string name(kForwardedTables[i].name);
    if (!TableExists(db, name)) continue;
    if (!std::exchange(first, false)) sql += " UNION ALL ";
    sql += "SELECT '" + name + "' AS tbl, id, " + std::string(kForwardedTables[i].writtenAt) +
           " AS t, " + std::to_string(i) + " AS k FROM " + name;
  }
  return sql + ") ORDER BY t, k, id;\n";
}

// Step 4 made the outbox with an entry for every row, and its triggers.
void OutboxOfStep4(Database& db) {
  std::string sql = Backfill(db);
  for (const ForwardedTable& table : kForwardedTables) {
    if (TableExists(db, table.name)) sql += MakeTriggers(table, false);
  }
  db.Exec(sql.c_str());
}

// Step 5 made requests and command_results again, which took their triggers: a
// site that keeps an outbox gets them back, and the copies' triggers.
void OutboxOfStep5(Database& db) {
  if (!TriggerExists(db, "call_records_outbox")) return;
  std::string sql;
  for (const ForwardedTable& table : kForwardedTables) {
    if (table.name == "requests" || table.name == "command_results") {
      sql += MakeTriggers(table, false);
    } else if (table.copies) {
      sql += CopyTrigger(table);
    }
  }
  db.Exec(sql.c_str());
}

// Step 7 made the desk's alarm acknowledgements: a site that keeps an outbox
// forwards them too.
void OutboxOfStep7(Database& db) {
  if (!TriggerExists(db, "call_records_outbox")) return;
  const ForwardedTable* acks = chain::FindForwardedTable("desk_alarm_acks");
  db.Exec(MakeTriggers(*acks, true).c_str());
}

// Each entry brings the schema from its index to the next version.
constexpr Step kSteps[kSchemaVersion] = {

    {R"sql(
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
)sql"},
    // ---- 1 -> 2: each record stored once; a copy the exchange sent again counts
    // in `copies` (rows already there were received once). The indexes find a
    // copy among the day's rows of its extension. A running link's heartbeat, per
    // port number, for `pbxhost status`.
    {R"sql(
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
)sql"},
    // ---- end of 1 -> 2
    // ---- step to user_version 3: call charges ----
    // The charge of each call record, rated when the record was stored, with the
    // version of the tariff used, so that a later tariff never rewrites an old
    // bill. A table of its own: the call records stay as the exchange sent them.
    // No amount: the tariff could not rate the call; rule says why.
    {R"sql(
CREATE TABLE IF NOT EXISTS call_charges (
  call_id INTEGER PRIMARY KEY REFERENCES call_records (id) ON DELETE CASCADE,
  amount_cents INTEGER,
  currency TEXT NOT NULL,
  tariff_version TEXT NOT NULL,
  rule TEXT NOT NULL
);
)sql"},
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
    {R"sql(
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
     OutboxOfStep4},
    // ---- end of the step to user_version 4 ----
    // ---- step to user_version 5: who this database is, copies, unconfirmed ----
    // site_database: the database's own identity, a random 128-bit id (a UUID)
    // made once, when the file is made or reaches this version. Every row
    // forwarded to the centre carries it, so that a new database under an old site
    // name (a reinstall, a second pbxhost) is never taken for the one the centre
    // knows.
    //
    // line_last_record: the last record stored from each line (port number), with
    // the exchange's content of it and the rows it became. The exchange holds a
    // record until it is acknowledged, so only a record identical to this one can
    // be that record sent again; its rows then count the copy.
    //
    // A command's state unconfirmed: no answer came (or the run ended while it
    // waited), so the exchange may have applied it. requests and command_results
    // are made again for the new state (SQLite cannot change a CHECK); their rows
    // keep their ids.
    //
    // forward_state.trouble: what the forwarder last found wrong at the centre.
    {R"sql(
CREATE TABLE site_database (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  database_id TEXT NOT NULL,
  created_at TEXT NOT NULL
);
INSERT INTO site_database (id, database_id, created_at) VALUES (1,
  lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' ||
  substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab', 1 + abs(random() % 4), 1) ||
  substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6))),
  strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime'));
CREATE TABLE line_last_record (
  port_number INTEGER PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  tbl TEXT NOT NULL,
  row_id INTEGER NOT NULL,
  event_id INTEGER
);
CREATE TABLE requests_v5 (
  id INTEGER PRIMARY KEY,
  code TEXT NOT NULL,
  extension TEXT NOT NULL,
  class_value TEXT,
  wakeup_date TEXT,
  wakeup_time TEXT,
  state TEXT NOT NULL DEFAULT 'pending'
    CHECK (state IN ('pending', 'sent', 'done', 'failed', 'unconfirmed')),
  retries INTEGER NOT NULL DEFAULT 0,
  result_code TEXT,
  queued_at TEXT NOT NULL,
  sent_at TEXT,
  finished_at TEXT,
  central_id TEXT
);
INSERT INTO requests_v5 SELECT id, code, extension, class_value, wakeup_date, wakeup_time, state,
  retries, result_code, queued_at, sent_at, finished_at, central_id FROM requests;
DROP TABLE requests;
ALTER TABLE requests_v5 RENAME TO requests;
CREATE INDEX requests_by_state ON requests (state, id);
CREATE UNIQUE INDEX requests_by_central_id ON requests (central_id)
  WHERE central_id IS NOT NULL;
CREATE TABLE command_results_v5 (
  id INTEGER PRIMARY KEY,
  request_id INTEGER UNIQUE REFERENCES requests (id),
  central_id TEXT,
  state TEXT NOT NULL CHECK (state IN ('done', 'failed', 'unconfirmed', 'refused')),
  result_code TEXT,
  at TEXT NOT NULL,
  reason TEXT,
  CHECK ((state = 'refused') = (request_id IS NULL))
);
INSERT INTO command_results_v5 SELECT id, request_id, central_id, state, result_code, at, reason
  FROM command_results;
DROP TABLE command_results;
ALTER TABLE command_results_v5 RENAME TO command_results;
CREATE UNIQUE INDEX command_results_refused ON command_results (central_id)
  WHERE state = 'refused';
CREATE TRIGGER requests_finished AFTER UPDATE OF state ON requests
  WHEN NEW.state IN ('done', 'failed', 'unconfirmed')
   AND OLD.state NOT IN ('done', 'failed', 'unconfirmed')
BEGIN
  INSERT OR IGNORE INTO command_results (request_id, central_id, state, result_code, at)
  VALUES (NEW.id, NEW.central_id, NEW.state,
          CASE WHEN NEW.state IN ('failed', 'unconfirmed') THEN NEW.result_code END,
          coalesce(NEW.finished_at, strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime')));
END;
ALTER TABLE forward_state ADD COLUMN trouble TEXT;
)sql",
     OutboxOfStep5},
    // ---- end of the step to user_version 5 ----
    // The PMS link's tables (pms_schema.h); they stay at the site.
    {kPmsTablesSql},
    // ---- end of the step to user_version 6 ----
    // ---- step to user_version 7: the front desk's queries on a year of rows ----
    // extensions_seen: every extension a record or a command has named, kept by
    // triggers, so that the board's rooms are listed without a scan of the calls.
    // The indexes let a room's calls and commands be read by extension.
    //
    // desk_alarm_acks: an alarm seen to at the desk, by whom and when; the room's
    // alarms raised before it are no longer open.
    {R"sql(
CREATE TABLE desk_alarm_acks (
  id INTEGER PRIMARY KEY,
  extension TEXT NOT NULL,
  acked_by TEXT NOT NULL,
  acked_at TEXT NOT NULL
);
CREATE INDEX desk_alarm_acks_by_extension ON desk_alarm_acks (extension, acked_at);
CREATE TABLE extensions_seen (extension TEXT PRIMARY KEY) WITHOUT ROWID;
INSERT OR IGNORE INTO extensions_seen (extension) SELECT extension FROM room_status UNION SELECT extension FROM class_reports UNION SELECT extension FROM alarms UNION SELECT extension FROM requests UNION SELECT extension FROM wakeups UNION SELECT extension FROM call_records;
CREATE TRIGGER room_status_extension_seen AFTER INSERT ON room_status
BEGIN
  INSERT OR IGNORE INTO extensions_seen (extension) VALUES (NEW.extension);
END;
CREATE TRIGGER class_reports_extension_seen AFTER INSERT ON class_reports
BEGIN
  INSERT OR IGNORE INTO extensions_seen (extension) VALUES (NEW.extension);
END;
CREATE TRIGGER alarms_extension_seen AFTER INSERT ON alarms
BEGIN
  INSERT OR IGNORE INTO extensions_seen (extension) VALUES (NEW.extension);
END;
CREATE TRIGGER requests_extension_seen AFTER INSERT ON requests
BEGIN
  INSERT OR IGNORE INTO extensions_seen (extension) VALUES (NEW.extension);
END;
CREATE TRIGGER wakeups_extension_seen AFTER INSERT ON wakeups
BEGIN
  INSERT OR IGNORE INTO extensions_seen (extension) VALUES (NEW.extension);
END;
CREATE TRIGGER call_records_extension_seen AFTER INSERT ON call_records
BEGIN
  INSERT OR IGNORE INTO extensions_seen (extension) VALUES (NEW.extension);
END;
CREATE INDEX call_records_by_extension ON call_records (extension, start);
CREATE INDEX requests_by_extension ON requests (extension, code, id);
CREATE INDEX requests_by_date ON requests (extension, code, wakeup_date, wakeup_time);
)sql",
     OutboxOfStep7},
    // ---- end of the step to user_version 7 ----
};

}  // namespace

int SchemaVersion(Database& db) {
  Statement version(db, "PRAGMA user_version");
  return version.Step() ? static_cast<int>(version.Int(0)) : 0;
}

void Upgrade(Database& db, int to) {
  Transaction tx(db);
  const int have = SchemaVersion(db);
  if (have > kSchemaVersion) {
    throw SqliteError("database schema version " + std::to_string(have) +
                      " is newer than this pbxhost (" + std::to_string(kSchemaVersion) + ")");
  }
  if (have >= to) return;
  for (int v = have; v < to; ++v) {
    db.Exec(kSteps[v].sql);
    if (kSteps[v].after != nullptr) kSteps[v].after(db);
  }
  {
    Statement broken(db, "PRAGMA foreign_key_check");
    if (broken.Step()) {
      throw SqliteError("the step to schema version " + std::to_string(to) +
                        " would leave a row of " + broken.Text(0) + " without its reference");
    }
  }
  // PRAGMA takes no bound parameters; the value is this program's own.
  const std::string set = "PRAGMA user_version = " + std::to_string(to);
  db.Exec(set.c_str());
  tx.Commit();
}

std::string RowSelect(const ForwardedTable& table) {
  std::string sql = "SELECT " + std::string(chain::kRowKey);
  for (const chain::Column& column : table.columns)
    sql += ", " + std::string(column.name);
  if (table.copies) sql += ", " + std::string(chain::kCopiesColumn);
  return sql + " FROM " + std::string(table.name) + " WHERE " + std::string(chain::kRowKey) +
         " = ?";
}

std::string ChargeSelect() {
  std::string sql;
  for (const chain::Column& column : chain::kChargeColumns)
    sql += (sql.empty() ? "SELECT " : ", ") + std::string(column.name);
  return sql + " FROM " + std::string(chain::kChargeTable) + " WHERE " +
         std::string(chain::kChargeKey) + " = ?";
}

bool OutboxKept(Database& db) {
  return TriggerExists(db, "call_records_outbox");
}

void KeepOutbox(Database& db, bool keep) {
  std::string sql;
  if (keep && !OutboxKept(db)) {
    sql = Backfill(db);
    for (const ForwardedTable& table : kForwardedTables)
      sql += MakeTriggers(table, true);
  } else if (!keep) {
    for (const ForwardedTable& table : kForwardedTables) {
      const std::string name(table.name);
      sql += "DROP TRIGGER IF EXISTS " + name + "_outbox; DROP TRIGGER IF EXISTS " + name +
             "_outbox_gone; DROP TRIGGER IF EXISTS " + name + "_outbox_copy;\n";
    }
    sql += "DELETE FROM outbox;\n";
  }
  if (!sql.empty()) db.Exec(sql.c_str());
}

}  // namespace pbx::host
