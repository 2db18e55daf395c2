// SPDX-License-Identifier: Apache-2.0
// What pbxhub writes into PostgreSQL: a batch of a sites' messages in one
// transaction, and the commands for the sites.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "payload.h"
#include "pg.h"

namespace pbx::hub {

// The messages of a database that is not its site's current one: neither stored
// nor confirmed, they wait in that database's outbox.
struct HeldBack {
  std::string current;  // the database the centre holds the site for
  std::int64_t rows = 0;
  bool cameOnline = false;  // its pbxhost said it is online (connected again)
};

// (site, database)
using SiteDatabase = std::pair<std::string, std::string>;

struct BatchOutcome {
  // Per site and database, the rows now committed (stored by this batch or before
  // it: a row delivered again is confirmed again), each with the seq it came with.
  std::map<SiteDatabase, std::vector<ConfirmedRow>> committed;
  std::map<SiteDatabase, HeldBack> held;
  // Per site, the keys that came again with other content: stored beside the
  // first as a new version of the key.
  std::map<std::string, std::vector<std::string>> conflicts;
  // Messages the database refused as data (only when written one by one): what
  // and why, to be logged; they are not confirmed.
  std::vector<std::string> refused;
};

// One transaction for the whole batch: the first database heard under a site's
// name becomes its current one; the current databases' rows stored, a row whose
// key is stored with the same content (all but the columns that change after it
// was written, and the copies, of which the highest count is kept) taken as sent
// again, one with other content stored as a new version of its key; the sites'
// rows brought up to date, the commands moved on by the requests and
// command_results among the rows; then COMMIT. Throws PgError (the
// transaction rolled back, or the connection lost) when it fails.
// oneByOne: each message behind its own savepoint, so that a message the
// database refuses is left out and the rest still stored.
BatchOutcome WriteBatch(PgConnection& db, const std::vector<Inbound>& batch, bool oneByOne);

// The channel of NOTIFY that tells a running pbxhub a command was queued.
inline constexpr const char* kCommandsChannel = "pbxhub_commands";

// Inserts a command (state queued) and notifies; its id.
std::string InsertCommand(PgConnection& db, const Command& command);

// The commands not yet accepted whose site is online, oldest first, each with its
// site's current database.
std::vector<Command> OpenCommands(PgConnection& db);

// The channel of NOTIFY that tells a running pbxhub an operator adopted a
// database for a site (payload "<site>/<database>").
inline constexpr const char* kSitesChannel = "pbxhub_sites";

// Whether the centre has heard from the site (a status or a row).
bool SiteKnown(PgConnection& db, const std::string& site);

struct Adoption {
  bool heard = false;                 // the database was heard under the site's name
  std::optional<std::string> before;  // the site's current database until now
};
// Makes database the site's current one and notifies a running pbxhub; nothing
// when it was never heard under that name.
Adoption AdoptDatabase(PgConnection& db, const std::string& site, const std::string& database);

// The broker took these commands (PUBACK): queued becomes published.
void MarkPublished(PgConnection& db, const std::vector<std::string>& ids);

}  // namespace pbx::hub
