// SPDX-License-Identifier: Apache-2.0
// Files of earlier schema versions, made from a file of this one by taking away
// what the later steps added.
#pragma once

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "host/store/sqlite_db.h"

namespace pbx::host::test {

// Version 6: without the extensions the front desk has seen and its indexes.
inline void MakeVersion6(Database& db) {
  for (const std::string_view table :
       {"room_status", "class_reports", "alarms", "requests", "wakeups", "call_records"}) {
    const std::string drop = "DROP TRIGGER " + std::string(table) + "_extension_seen";
    db.Exec(drop.c_str());
  }
  db.Exec(
      "DROP TABLE extensions_seen; DROP TABLE desk_alarm_acks; "
      "DROP INDEX call_records_by_extension; "
      "DROP INDEX requests_by_extension; DROP INDEX requests_by_date; "
      "PRAGMA user_version = 6;");
}

// Version 5: without the PMS link's tables.
inline void MakeVersion5(Database& db) {
  MakeVersion6(db);
  db.Exec(
      "DROP TABLE pms_guests; DROP TABLE pms_wakeups; DROP TABLE pms_postings; "
      "DROP TABLE pms_outbound; DROP TABLE pms_counter; DROP TABLE pms_meta; "
      "PRAGMA user_version = 5;");
}

// Version 4: without the database's identity, the line's last record, the state
// unconfirmed's trigger and the forwarder's trouble. requests and command_results
// keep the CHECKs of version 5, which take every state version 4 had.
inline void MakeVersion4(Database& db) {
  MakeVersion5(db);
  for (const std::string_view table : {"call_records", "wakeups", "room_status", "alarm_acks",
                                       "alarms", "class_reports", "events"}) {
    const std::string drop = "DROP TRIGGER IF EXISTS " + std::string(table) + "_outbox_copy";
    db.Exec(drop.c_str());
  }
  db.Exec(
      "DROP TABLE site_database; DROP TABLE line_last_record; "
      "ALTER TABLE forward_state DROP COLUMN trouble; DROP TRIGGER requests_finished; "
      "CREATE TRIGGER requests_finished AFTER UPDATE OF state ON requests "
      "WHEN NEW.state IN ('done', 'failed') AND OLD.state NOT IN ('done', 'failed') BEGIN "
      "INSERT OR IGNORE INTO command_results (request_id, central_id, state, result_code, at) "
      "VALUES (NEW.id, NEW.central_id, NEW.state, CASE NEW.state WHEN 'failed' THEN "
      "NEW.result_code END, coalesce(NEW.finished_at, strftime('%Y-%m-%dT%H:%M:%S', 'now', "
      "'localtime'))); END; "
      "PRAGMA user_version = 4;");
}

// Version 3: also without the outbox, its triggers, the results of commands, the
// forwarder's state and the central ids.
inline void MakeVersion3(Database& db) {
  MakeVersion4(db);
  std::vector<std::string> drop;
  {
    Statement triggers(db, "SELECT name FROM sqlite_master WHERE type = 'trigger'");
    while (triggers.Step())
      drop.push_back("DROP TRIGGER " + triggers.Text(0));
  }
  for (const std::string& sql : drop)
    db.Exec(sql.c_str());
  db.Exec(
      "DROP TABLE outbox; DROP TABLE command_results; DROP TABLE forward_state; "
      "DROP INDEX requests_by_central_id; ALTER TABLE requests DROP COLUMN central_id; "
      "PRAGMA user_version = 3;");
}

// Version 2: also without the charges.
inline void MakeVersion2(Database& db) {
  MakeVersion3(db);
  db.Exec("DROP TABLE call_charges; PRAGMA user_version = 2;");
}

// Version 1: also without the copies, their indexes and the heartbeat.
inline void MakeVersion1(Database& db) {
  MakeVersion2(db);
  db.Exec("PRAGMA user_version = 1; DROP TABLE heartbeat;");
  for (const char* table : {"call_records", "wakeups", "room_status", "alarm_acks", "alarms",
                            "class_reports", "events"}) {
    const std::string index = std::string("DROP INDEX IF EXISTS ") + table + "_by_extension";
    const std::string column = std::string("ALTER TABLE ") + table + " DROP COLUMN copies";
    db.Exec(index.c_str());
    db.Exec(column.c_str());
  }
}

// A file of this version taken back to `version`; false when this file knows no
// way back to it (a step added since: add its MakeVersion here).
inline bool MakeVersion(Database& db, int version) {
  using Make = void (*)(Database&);
  constexpr Make kMake[] = {MakeVersion1, MakeVersion2, MakeVersion3,
                            MakeVersion4, MakeVersion5, MakeVersion6};
  if (version < 1 || version > static_cast<int>(std::size(kMake))) return false;
  kMake[version - 1](db);
  return true;
}

}  // namespace pbx::host::test
