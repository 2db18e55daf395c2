// SPDX-License-Identifier: Apache-2.0
// Files of earlier schema versions, made from a file of this one by taking away
// what the later steps added.
#pragma once

#include <string>
#include <vector>

#include "sqlite_db.h"

namespace pbx::host::test {

// Version 3: without the outbox, its triggers, the results of commands, the
// forwarder's state and the central ids.
inline void MakeVersion3(Database& db) {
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

}  // namespace pbx::host::test
