// SPDX-License-Identifier: Apache-2.0
// The PMS link's tables, a step of the host database's schema (schema.cpp).
//
// pms_guests: one stay per room. pms_wakeups: the PMS's wake-up requests until
// each has had its one answer. pms_postings: every call and minibar posting with
// its state and the PMS's answer, kept (refused and held ones too) for the desk
// and the export. pms_outbound: answers and room status waiting for the link.
// A posting's source names the exchange's record it came from ("call_records:17"),
// so that a record is posted once whatever restarts. pms_counter: the last
// posting sequence number given. pms_meta: whether a database swap ever
// completed; the last record of each exchange table given to the PMS link (none
// until the link first ran: the history before it is not posted); the link's
// state for `pbxhost status`.
#pragma once

namespace pbx::host {

inline constexpr const char* kPmsTablesSql = R"sql(
CREATE TABLE pms_guests (
  room TEXT PRIMARY KEY,
  reservation TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  language TEXT NOT NULL DEFAULT '',
  since TEXT NOT NULL
);
CREATE TABLE pms_wakeups (
  id INTEGER PRIMARY KEY,
  room TEXT NOT NULL,
  at TEXT NOT NULL,
  date TEXT NOT NULL,
  time TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('waiting', 'setting', 'set', 'clearing')),
  command INTEGER NOT NULL DEFAULT 0,
  answered INTEGER NOT NULL DEFAULT 0,
  clearing INTEGER NOT NULL DEFAULT 0,
  clear_date TEXT NOT NULL DEFAULT '',
  clear_time TEXT NOT NULL DEFAULT ''
);
CREATE TABLE pms_postings (
  id INTEGER PRIMARY KEY,
  room TEXT NOT NULL,
  reservation TEXT NOT NULL,
  at TEXT NOT NULL,
  duration_s INTEGER NOT NULL,
  dialled TEXT NOT NULL,
  pulses INTEGER NOT NULL,
  amount INTEGER,
  article TEXT NOT NULL,
  quantity INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('queued', 'sent', 'posted', 'refused', 'held')),
  number INTEGER NOT NULL DEFAULT 0,
  answer TEXT NOT NULL DEFAULT '',
  answer_text TEXT NOT NULL DEFAULT '',
  tries INTEGER NOT NULL DEFAULT 0,
  source TEXT
);
CREATE INDEX pms_postings_open ON pms_postings (id) WHERE state IN ('queued', 'sent');
CREATE UNIQUE INDEX pms_postings_by_source ON pms_postings (source) WHERE source IS NOT NULL;
CREATE TABLE pms_outbound (
  id INTEGER PRIMARY KEY,
  record TEXT NOT NULL
);
CREATE TABLE pms_counter (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  last INTEGER NOT NULL
);
INSERT INTO pms_counter (id, last) VALUES (1, 0);
CREATE TABLE pms_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  swap_done INTEGER NOT NULL,
  calls_fed INTEGER,
  wakeups_fed INTEGER,
  room_status_fed INTEGER,
  link_state TEXT,
  link_at TEXT
);
INSERT INTO pms_meta (id, swap_done) VALUES (1, 0);
)sql";

}  // namespace pbx::host
