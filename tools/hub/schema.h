// SPDX-License-Identifier: Apache-2.0
// The centre's PostgreSQL schema and its versioned migrations.
#pragma once

#include <string>

#include "common/problem.h"
#include "pg.h"

namespace pbx::hub {

// The version this pbxhub writes; schema_version holds the one a database has.
inline constexpr int kSchemaVersion = 3;

struct MigrateResult {
  int from = 0;
  int to = 0;
  // None when the database is at kSchemaVersion now; else why not (a newer
  // database, made by a later pbxhub, is refused and left as it is).
  common::Problem refusal;
};

// Brings the database to kSchemaVersion (or only to target, an earlier one: the
// tests of a step start from the version before it), each step in its own
// transaction (several pbxhub processes may start at once: an advisory lock
// orders them). Throws PgError when a statement fails.
MigrateResult Migrate(PgConnection& db, int target = kSchemaVersion);

// The database's version, 0 when it has none of our tables.
int SchemaVersionOf(PgConnection& db);

}  // namespace pbx::hub
