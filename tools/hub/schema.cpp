// SPDX-License-Identifier: Apache-2.0
#include "schema.h"

#include <array>

namespace pbx::hub {
namespace {

// Each entry brings the schema from its index to the next version.
//
// Every forwarded table holds one site table's rows from every site:
//   key                the row's idempotency key, "<site>/<database>/<table>/<row
//                      id>" ("<site>/<table>/<row id>" before version 2); a row
//                      delivered twice is stored once
//   version            1; 2, 3, ... for rows that came under a stored key with
//                      other content (from version 2)
//   database_id        the site database the row came from (from version 2)
//   site               the site's name
//   site_row_id        the row's id in the site's SQLite table
//   seq                its place in the site's outbox (the site's commit order)
//   ...                the site's columns under the same names, texts as the site
//                      keeps them (ISO local date-times, codes as the exchange sent
//                      them), integers as BIGINT
//   site_committed_at  when the site committed the row (UTC)
//   central_at         when the centre committed it
constexpr std::array<const char*, kSchemaVersion> kMigrations = {
    R"sql(
-- Call records, with the charge the site's tariff gave them (all four charge
-- columns NULL: the site had no tariff; amount_cents alone NULL: the tariff could
-- not rate the call, rule says why).
CREATE TABLE call_records (
  key TEXT PRIMARY KEY,
  site TEXT NOT NULL,
  site_row_id BIGINT NOT NULL,
  seq BIGINT,
  received_at TEXT NOT NULL,      -- when the site stored it (site's local time)
  call_date TEXT,                 -- the exchange's date of the call
  start TEXT,                     -- start of the call (ISO local date-time)
  duration_s BIGINT,              -- duration in seconds
  extension TEXT NOT NULL,
  meter_pulses BIGINT NOT NULL,
  called_number TEXT NOT NULL,
  amount_cents BIGINT,
  currency TEXT,
  tariff_version TEXT,
  rule TEXT,
  site_committed_at TIMESTAMPTZ,
  central_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX call_records_by_site_start ON call_records (site, start);
CREATE INDEX call_records_by_start ON call_records (start);

-- Wake-up results and the exchange's confirmations of queued commands.
CREATE TABLE wakeups (
  key TEXT PRIMARY KEY, site TEXT NOT NULL, site_row_id BIGINT NOT NULL, seq BIGINT,
  received_at TEXT NOT NULL, kind TEXT NOT NULL, first_time TEXT, second_time TEXT,
  extension TEXT NOT NULL, third_time TEXT, event_code TEXT NOT NULL,
  site_committed_at TIMESTAMPTZ, central_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX wakeups_by_site ON wakeups (site, received_at);

-- Room status reports (status1, status2 as the exchange sent them).
CREATE TABLE room_status (
  key TEXT PRIMARY KEY, site TEXT NOT NULL, site_row_id BIGINT NOT NULL, seq BIGINT,
  received_at TEXT NOT NULL, kind TEXT NOT NULL, at TEXT, at2 TEXT, extension TEXT NOT NULL,
  status1 TEXT NOT NULL, status2 TEXT NOT NULL,
  site_committed_at TIMESTAMPTZ, central_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX room_status_by_site ON room_status (site, received_at);

-- Acknowledged alarms.
CREATE TABLE alarm_acks (
  key TEXT PRIMARY KEY, site TEXT NOT NULL, site_row_id BIGINT NOT NULL, seq BIGINT,
  received_at TEXT NOT NULL, kind TEXT NOT NULL, at TEXT, at2 TEXT, extension TEXT NOT NULL,
  site_committed_at TIMESTAMPTZ, central_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX alarm_acks_by_site ON alarm_acks (site, received_at);

-- Alarms.
CREATE TABLE alarms (
  key TEXT PRIMARY KEY, site TEXT NOT NULL, site_row_id BIGINT NOT NULL, seq BIGINT,
  received_at TEXT NOT NULL, kind TEXT NOT NULL, now TEXT, at TEXT, extension TEXT NOT NULL,
  event_code TEXT NOT NULL,
  site_committed_at TIMESTAMPTZ, central_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX alarms_by_site ON alarms (site, received_at);

-- Class-of-service reports.
CREATE TABLE class_reports (
  key TEXT PRIMARY KEY, site TEXT NOT NULL, site_row_id BIGINT NOT NULL, seq BIGINT,
  received_at TEXT NOT NULL, kind TEXT NOT NULL, now TEXT, extension TEXT NOT NULL,
  class_text TEXT NOT NULL,
  site_committed_at TIMESTAMPTZ, central_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX class_reports_by_site ON class_reports (site, received_at);

-- The events of alarms and wake-ups in one timeline (source: alarm or wakeup).
CREATE TABLE events (
  key TEXT PRIMARY KEY, site TEXT NOT NULL, site_row_id BIGINT NOT NULL, seq BIGINT,
  received_at TEXT NOT NULL, source TEXT NOT NULL, extension TEXT NOT NULL, at TEXT,
  event_code TEXT NOT NULL,
  site_committed_at TIMESTAMPTZ, central_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX events_by_site ON events (site, received_at);

-- The site's link to its exchange going down (failing 1) and up again (0).
CREATE TABLE link_states (
  key TEXT PRIMARY KEY, site TEXT NOT NULL, site_row_id BIGINT NOT NULL, seq BIGINT,
  at TEXT NOT NULL, failing BIGINT NOT NULL,
  site_committed_at TIMESTAMPTZ, central_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX link_states_by_site ON link_states (site, at);

-- The site's queue as each command was queued (central_id: the commands row it
-- came from; NULL for one queued at the site itself).
CREATE TABLE requests (
  key TEXT PRIMARY KEY, site TEXT NOT NULL, site_row_id BIGINT NOT NULL, seq BIGINT,
  code TEXT NOT NULL, extension TEXT NOT NULL, class_value TEXT, wakeup_date TEXT,
  wakeup_time TEXT, state TEXT, retries BIGINT, result_code TEXT, queued_at TEXT,
  sent_at TEXT, finished_at TEXT, central_id TEXT,
  site_committed_at TIMESTAMPTZ, central_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX requests_by_central_id ON requests (central_id);

-- A queued command finished at the site: state done, or failed with result_code
-- (0001 no answer, 0002 refused, 0003 unknown code); or a command of the centre's
-- the site refused to queue: state refused, no request_id, the site's reason.
CREATE TABLE command_results (
  key TEXT PRIMARY KEY, site TEXT NOT NULL, site_row_id BIGINT NOT NULL, seq BIGINT,
  request_id BIGINT, central_id TEXT, state TEXT NOT NULL, result_code TEXT, at TEXT,
  reason TEXT,
  site_committed_at TIMESTAMPTZ, central_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);
CREATE INDEX command_results_by_central_id ON command_results (central_id);

-- Every site heard from: its last status (state online/offline, link up/down/
-- stopped, the link's phase, its last record's time, its outbox's length, the
-- versions it runs), when the site said so (status_at) and when the centre last
-- heard anything from it (seen_at).
CREATE TABLE sites (
  site TEXT PRIMARY KEY,
  state TEXT,
  link TEXT,
  phase TEXT,
  last_record_at TEXT,
  outbox BIGINT,
  pbxhost_version TEXT,
  driver_version TEXT,
  status_at TIMESTAMPTZ,
  seen_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);

-- Commands for the sites' exchanges, queued at the centre: queued, published to
-- the site (the broker took it), accepted (the site's requests row with this id
-- arrived), done or failed (its command_results row; result_code as the site's),
-- or refused by the site (reason: the site's words; it is not sent again).
CREATE TABLE commands (
  id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
  site TEXT NOT NULL,
  code TEXT NOT NULL CHECK (code IN ('63', '64', '65', '74', '75')),
  extension TEXT NOT NULL,
  class_value TEXT,
  wakeup_date TEXT,
  wakeup_time TEXT,
  state TEXT NOT NULL DEFAULT 'queued'
    CHECK (state IN ('queued', 'published', 'accepted', 'done', 'failed', 'refused')),
  result_code TEXT,
  reason TEXT,
  site_request_id BIGINT,
  queued_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
  published_at TIMESTAMPTZ,
  accepted_at TIMESTAMPTZ,
  finished_at TIMESTAMPTZ
);
CREATE INDEX commands_open ON commands (site, queued_at) WHERE state IN ('queued', 'published');
)sql",
    R"sql(
-- Every forwarded table: the site database a row came from (database_id; NULL
-- for the rows of schema 1, whose keys have none), the version of its key (1;
-- a row that came again under its key with other content, from a restored copy
-- of the site's database, is stored beside it as 2, 3, ...), and for the
-- records the copies the exchange sent (the highest count heard).
ALTER TABLE call_records ADD COLUMN database_id TEXT, ADD COLUMN version INTEGER NOT NULL DEFAULT 1,
  ADD COLUMN copies BIGINT NOT NULL DEFAULT 1,
  DROP CONSTRAINT call_records_pkey, ADD PRIMARY KEY (key, version);
ALTER TABLE wakeups ADD COLUMN database_id TEXT, ADD COLUMN version INTEGER NOT NULL DEFAULT 1,
  ADD COLUMN copies BIGINT NOT NULL DEFAULT 1,
  DROP CONSTRAINT wakeups_pkey, ADD PRIMARY KEY (key, version);
ALTER TABLE room_status ADD COLUMN database_id TEXT, ADD COLUMN version INTEGER NOT NULL DEFAULT 1,
  ADD COLUMN copies BIGINT NOT NULL DEFAULT 1,
  DROP CONSTRAINT room_status_pkey, ADD PRIMARY KEY (key, version);
ALTER TABLE alarm_acks ADD COLUMN database_id TEXT, ADD COLUMN version INTEGER NOT NULL DEFAULT 1,
  ADD COLUMN copies BIGINT NOT NULL DEFAULT 1,
  DROP CONSTRAINT alarm_acks_pkey, ADD PRIMARY KEY (key, version);
ALTER TABLE alarms ADD COLUMN database_id TEXT, ADD COLUMN version INTEGER NOT NULL DEFAULT 1,
  ADD COLUMN copies BIGINT NOT NULL DEFAULT 1,
  DROP CONSTRAINT alarms_pkey, ADD PRIMARY KEY (key, version);
ALTER TABLE class_reports ADD COLUMN database_id TEXT, ADD COLUMN version INTEGER NOT NULL DEFAULT 1,
  ADD COLUMN copies BIGINT NOT NULL DEFAULT 1,
  DROP CONSTRAINT class_reports_pkey, ADD PRIMARY KEY (key, version);
ALTER TABLE events ADD COLUMN database_id TEXT, ADD COLUMN version INTEGER NOT NULL DEFAULT 1,
  ADD COLUMN copies BIGINT NOT NULL DEFAULT 1,
  DROP CONSTRAINT events_pkey, ADD PRIMARY KEY (key, version);
ALTER TABLE link_states ADD COLUMN database_id TEXT, ADD COLUMN version INTEGER NOT NULL DEFAULT 1,
  DROP CONSTRAINT link_states_pkey, ADD PRIMARY KEY (key, version);
ALTER TABLE requests ADD COLUMN database_id TEXT, ADD COLUMN version INTEGER NOT NULL DEFAULT 1,
  DROP CONSTRAINT requests_pkey, ADD PRIMARY KEY (key, version);
ALTER TABLE command_results ADD COLUMN database_id TEXT, ADD COLUMN version INTEGER NOT NULL DEFAULT 1,
  DROP CONSTRAINT command_results_pkey, ADD PRIMARY KEY (key, version);

-- sites.database_id: the site's current database, the first heard under its name
-- until an operator adopts another (adopted_at); row_conflicts: rows that came
-- again under a stored key with other content.
ALTER TABLE sites ADD COLUMN database_id TEXT, ADD COLUMN adopted_at TIMESTAMPTZ,
  ADD COLUMN row_conflicts BIGINT NOT NULL DEFAULT 0;

-- Every database heard under a site's name: when first and last (rows or an
-- online status), how many of its rows were held back (another database was the
-- site's then: neither stored nor confirmed, they wait in its outbox).
CREATE TABLE site_databases (
  site TEXT NOT NULL,
  database_id TEXT NOT NULL,
  first_seen TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
  last_seen TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
  held_rows BIGINT NOT NULL DEFAULT 0,
  adopted_at TIMESTAMPTZ,
  PRIMARY KEY (site, database_id)
);

-- A command the site's exchange may have applied: no answer came (result 0001).
ALTER TABLE commands DROP CONSTRAINT commands_state_check, ADD CONSTRAINT commands_state_check
  CHECK (state IN ('queued', 'published', 'accepted', 'done', 'failed', 'unconfirmed',
                   'refused'));
)sql",
    R"sql(
-- Alarms seen to at a site's front desk: by whom and when (the site's local time).
CREATE TABLE desk_alarm_acks (
  key TEXT NOT NULL, version INTEGER NOT NULL DEFAULT 1, database_id TEXT,
  site TEXT NOT NULL, site_row_id BIGINT NOT NULL, seq BIGINT,
  extension TEXT NOT NULL, acked_by TEXT NOT NULL, acked_at TEXT NOT NULL,
  site_committed_at TIMESTAMPTZ, central_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
  PRIMARY KEY (key, version)
);
CREATE INDEX desk_alarm_acks_by_site ON desk_alarm_acks (site, acked_at);
)sql",
};

constexpr const char* kVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)";
// One number for pbxhub's migration lock.
constexpr const char* kLock = "SELECT pg_advisory_xact_lock(7342001)";

int ReadVersion(PgConnection& db) {
  const PgResult r = db.Exec("SELECT max(version) FROM schema_version");
  return r.rows() == 0 || r.null(0, 0) ? 0 : std::stoi(r.text(0, 0));
}

}  // namespace

int SchemaVersionOf(PgConnection& db) {
  const PgResult r = db.Exec("SELECT to_regclass('schema_version') IS NOT NULL");
  if (r.text(0, 0) != "t") return 0;
  return ReadVersion(db);
}

MigrateResult Migrate(PgConnection& db, int target) {
  MigrateResult result;
  db.Exec("BEGIN");
  try {
    db.Exec(kLock);
    db.Exec(kVersionTable);
    db.Exec("COMMIT");
  } catch (...) {
    if (db.ok()) db.Exec("ROLLBACK");
    throw;
  }
  result.from = SchemaVersionOf(db);
  result.to = result.from;
  if (result.from > kSchemaVersion) {
    result.refusal = "the database is at schema version " + std::to_string(result.from) +
                     ", newer than this pbxhub's " + std::to_string(kSchemaVersion) +
                     "; use the pbxhub that made it";
    return result;
  }
  for (int step = result.from; step < target; ++step) {
    db.Exec("BEGIN");
    try {
      db.Exec(kLock);
      // Another pbxhub may have taken this step while we waited for the lock.
      const int now = ReadVersion(db);
      if (now > step) {
        db.Exec("COMMIT");
        result.to = now;
        continue;
      }
      db.ExecScript(kMigrations[static_cast<std::size_t>(step)]);
      db.Exec("DELETE FROM schema_version");
      db.Exec("INSERT INTO schema_version (version) VALUES ($1)", {std::to_string(step + 1)});
      db.Exec("COMMIT");
      result.to = step + 1;
    } catch (...) {
      if (db.ok()) db.Exec("ROLLBACK");
      throw;
    }
  }
  return result;
}

}  // namespace pbx::hub
