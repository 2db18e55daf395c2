// SPDX-License-Identifier: Apache-2.0
// What pbxhub writes into PostgreSQL: a batch of a sites' messages in one
// transaction, and the commands for the sites.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "payload.h"
#include "pg.h"

namespace pbx::hub {

struct BatchOutcome {
  // Per site, the keys now committed (stored by this batch or before it: a row
  // delivered again is confirmed again).
  std::map<std::string, std::vector<std::string>> committed;
  // Messages the database refused as data (only when written one by one): what
  // and why, to be logged; they are not confirmed.
  std::vector<std::string> refused;
};

// One transaction for the whole batch: every row inserted ON CONFLICT (key) DO
// NOTHING, the sites' rows brought up to date, the commands moved on by the
// requests and command_results among the rows; then COMMIT. Throws PgError (the
// transaction rolled back, or the connection lost) when it fails.
// oneByOne: each message behind its own savepoint, so that a message the
// database refuses is left out and the rest still stored.
BatchOutcome WriteBatch(PgConnection& db, const std::vector<Inbound>& batch, bool oneByOne);

// The channel of NOTIFY that tells a running pbxhub a command was queued.
inline constexpr const char* kCommandsChannel = "pbxhub_commands";

// Inserts a command (state queued) and notifies; its id.
std::string InsertCommand(PgConnection& db, const Command& command);

// The commands not yet accepted whose site is online, oldest first.
std::vector<Command> OpenCommands(PgConnection& db);

// The broker took these commands (PUBACK): queued becomes published.
void MarkPublished(PgConnection& db, const std::vector<std::string>& ids);

}  // namespace pbx::hub
