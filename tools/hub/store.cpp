// SPDX-License-Identifier: Apache-2.0
#include "store.h"

#include <set>

namespace pbx::hub {
namespace {

// One statement for a row of a table: the version of its key stored with the same
// content (its copies raised to the count that came), else a new version (1 for a
// new key); selects (same version, new version). The names come from TableSpecs,
// never from a message. Parameters: $1 key, $2 site, $3 database, $4 row id, $5
// seq, the columns, the charge, the copies, site_committed_at.
// "$n::type". Appended, not "$" + std::to_string(n): GCC 12 at -O3 warns falsely
// (-Wrestrict) on a literal added to a temporary string.
std::string Placeholder(int n, const char* type) {
  std::string text = "$";
  text += std::to_string(n);
  text += type;
  return text;
}

std::string RecordSql(const TableSpec& spec) {
  std::vector<ColumnSpec> columns = spec.columns;
  if (spec.charge) columns.insert(columns.end(), ChargeSpecs().begin(), ChargeSpecs().end());
  const std::string table(spec.name);
  std::string names = "key, version, site, database_id, site_row_id, seq";
  std::string values = "$1, coalesce((SELECT max(version) FROM " + table +
                       " WHERE key = $1), 0) + 1, $2, $3, "
                       "$4::bigint, $5::bigint";
  std::string same;
  int n = 6;
  for (const ColumnSpec& c : columns) {
    const std::string param = Placeholder(n++, c.integer ? "::bigint" : "::text");
    names += std::string(", \"") + c.name + "\"";
    values += ", " + param;
    if (!c.changes) same += std::string(" AND \"") + c.name + "\" IS NOT DISTINCT FROM " + param;
  }
  std::string bump;
  if (spec.copies) {
    const std::string copies = Placeholder(n++, "::bigint");
    names += ", copies";
    values += ", " + copies;
    bump = ", bump AS (UPDATE " + table + " SET copies = " + copies +
           " WHERE key = $1 AND version = (SELECT version FROM same) AND copies < " + copies +
           " RETURNING 1)";
  }
  names += ", site_committed_at";
  values += ", " + Placeholder(n, "::timestamptz");
  return "WITH same AS (SELECT version FROM " + table + " WHERE key = $1" + same + " LIMIT 1)" +
         bump + ", ins AS (INSERT INTO " + table + " (" + names + ") SELECT " + values +
         " WHERE NOT EXISTS (SELECT 1 FROM same) RETURNING version) " +
         "SELECT (SELECT version FROM same), (SELECT version FROM ins)";
}

const std::map<std::string_view, std::string>& RecordStatements() {
  static const std::map<std::string_view, std::string> statements = [] {
    std::map<std::string_view, std::string> m;
    for (const TableSpec& spec : TableSpecs())
      m.emplace(spec.name, RecordSql(spec));
    return m;
  }();
  return statements;
}

// The first database heard under a name becomes the site's; the site's current one.
constexpr const char* kClaim =
    "INSERT INTO sites (site, database_id) VALUES ($1, $2) "
    "ON CONFLICT (site) DO UPDATE SET database_id = coalesce(sites.database_id, "
    "EXCLUDED.database_id) RETURNING database_id";
constexpr const char* kDatabaseSeen =
    "INSERT INTO site_databases (site, database_id) VALUES ($1, $2) "
    "ON CONFLICT (site, database_id) DO NOTHING";
constexpr const char* kDatabaseHeard =
    "UPDATE site_databases SET last_seen = clock_timestamp(), held_rows = held_rows + $3::bigint "
    "WHERE site = $1 AND database_id = $2";
constexpr const char* kConflicts =
    "UPDATE sites SET row_conflicts = row_conflicts + $2::bigint WHERE site = $1";

constexpr const char* kSeen =
    "INSERT INTO sites (site, seen_at) VALUES ($1, clock_timestamp()) "
    "ON CONFLICT (site) DO UPDATE SET seen_at = EXCLUDED.seen_at";

// A status updates what it says; the last will says only "offline", so the
// rest is kept from before.
constexpr const char* kStatus =
    "INSERT INTO sites AS s (site, state, link, phase, last_record_at, outbox, pbxhost_version, "
    "driver_version, status_at, seen_at) VALUES ($1, $2, $3, $4, $5, $6::bigint, $7, $8, "
    "coalesce($9::timestamptz, clock_timestamp()), clock_timestamp()) "
    "ON CONFLICT (site) DO UPDATE SET state = EXCLUDED.state, "
    "link = coalesce(EXCLUDED.link, s.link), phase = coalesce(EXCLUDED.phase, s.phase), "
    "last_record_at = coalesce(EXCLUDED.last_record_at, s.last_record_at), "
    "outbox = coalesce(EXCLUDED.outbox, s.outbox), "
    "pbxhost_version = coalesce(EXCLUDED.pbxhost_version, s.pbxhost_version), "
    "driver_version = coalesce(EXCLUDED.driver_version, s.driver_version), "
    "status_at = EXCLUDED.status_at, seen_at = EXCLUDED.seen_at";

// The site queued the command: accepted, unless it is further already.
constexpr const char* kAccepted =
    "UPDATE commands SET state = 'accepted', accepted_at = clock_timestamp(), "
    "site_request_id = $3::bigint WHERE id = $1::uuid AND site = $2 "
    "AND state IN ('queued', 'published')";

// The site finished it: done, failed with its code, or unconfirmed (no answer came:
// the exchange may have applied it).
constexpr const char* kFinished =
    "UPDATE commands SET state = $3, result_code = $4, finished_at = clock_timestamp(), "
    "site_request_id = coalesce(site_request_id, $5::bigint), "
    "accepted_at = coalesce(accepted_at, clock_timestamp()) "
    "WHERE id = $1::uuid AND site = $2 AND state NOT IN ('done', 'failed', 'unconfirmed')";

// The site would not queue it (its reason kept): never sent again.
constexpr const char* kRefused =
    "UPDATE commands SET state = 'refused', reason = $3, finished_at = clock_timestamp() "
    "WHERE id = $1::uuid AND site = $2 AND state IN ('queued', 'published')";

// The value of a column of a record, by its name.
const Param& Column(const RecordMessage& m, const TableSpec& spec, std::string_view name) {
  static const Param none;
  for (std::size_t i = 0; i < spec.columns.size(); ++i)
    if (spec.columns[i].name == name) return m.values[i];
  return none;
}

void WriteCommandState(PgConnection& db, const RecordMessage& m, const TableSpec& spec) {
  const Param& central = Column(m, spec, "central_id");
  if (!central || !IsUuid(*central)) return;
  if (m.table == "requests") {
    db.Exec(kAccepted, {*central, m.site, std::to_string(m.rowId)});
  } else if (m.table == "command_results") {
    const Param& state = Column(m, spec, "state");
    if (state == "refused") {
      db.Exec(kRefused, {*central, m.site, Column(m, spec, "reason")});
      return;
    }
    if (state != "done" && state != "failed" && state != "unconfirmed") return;
    db.Exec(kFinished, {*central, m.site, state, Column(m, spec, "result_code"),
                        Column(m, spec, "request_id")});
  }
}

enum class Stored { kNew, kAgain, kConflict };

Stored WriteRecord(PgConnection& db, const RecordMessage& m) {
  const TableSpec& spec = *FindTable(m.table);
  std::vector<Param> params = {m.key, m.site, m.database, std::to_string(m.rowId),
                               std::to_string(m.seq)};
  params.insert(params.end(), m.values.begin(), m.values.end());
  if (spec.copies) params.push_back(std::to_string(m.copies));
  params.push_back(m.committedAt);
  const PgResult r = db.Exec(RecordStatements().at(spec.name), params);
  const Stored stored = !r.null(0, 0)         ? Stored::kAgain
                        : r.text(0, 1) == "1" ? Stored::kNew
                                              : Stored::kConflict;
  WriteCommandState(db, m, spec);
  return stored;
}

void WriteStatus(PgConnection& db, const StatusMessage& m) {
  db.Exec(kStatus, {m.site, m.state, m.link, m.phase, m.lastRecordAt,
                    m.outbox ? Param(std::to_string(*m.outbox)) : std::nullopt, m.pbxhostVersion,
                    m.driverVersion, m.at});
}

std::string Describe(const Inbound& message) {
  if (const auto* r = std::get_if<RecordMessage>(&message)) return r->key;
  return "the status of " + std::get<StatusMessage>(message).site;
}

}  // namespace

namespace {

struct Sender {
  std::string site;
  std::string database;
  bool online = false;  // an online status
  bool record = false;
};

Sender SenderOf(const Inbound& message) {
  if (const auto* r = std::get_if<RecordMessage>(&message))
    return {r->site, r->database, false, true};
  const auto& status = std::get<StatusMessage>(message);
  return {status.site, status.database, status.state == "online", false};
}

// Each (site, database) of the batch: the site's current database, the first
// heard under its name claiming it.
std::map<SiteDatabase, std::string> Claim(PgConnection& db, const std::vector<Inbound>& batch) {
  std::map<SiteDatabase, std::string> current;
  for (const Inbound& message : batch) {
    const Sender from = SenderOf(message);
    const SiteDatabase pair{from.site, from.database};
    if (current.count(pair) != 0) continue;
    current[pair] = db.Exec(kClaim, {from.site, from.database}).text(0, 0);
    db.Exec(kDatabaseSeen, {from.site, from.database});
  }
  return current;
}

}  // namespace

BatchOutcome WriteBatch(PgConnection& db, const std::vector<Inbound>& batch, bool oneByOne) {
  BatchOutcome outcome;
  std::set<std::string> sitesWithRows;
  std::set<SiteDatabase> heard;
  db.Exec("BEGIN");
  try {
    const std::map<SiteDatabase, std::string> current = Claim(db, batch);
    for (const Inbound& message : batch) {
      const Sender from = SenderOf(message);
      const SiteDatabase pair{from.site, from.database};
      if (from.record || from.online) heard.insert(pair);
      if (const std::string& theirs = current.at(pair); theirs != from.database) {
        HeldBack& held = outcome.held[pair];
        held.current = theirs;
        held.rows += from.record ? 1 : 0;
        held.cameOnline = held.cameOnline || from.online;
        continue;
      }
      if (oneByOne) db.Exec("SAVEPOINT message");
      try {
        if (const auto* record = std::get_if<RecordMessage>(&message)) {
          if (WriteRecord(db, *record) == Stored::kConflict)
            outcome.conflicts[record->site].push_back(record->key);
          outcome.committed[pair].push_back({record->key, record->seq});
          sitesWithRows.insert(record->site);
        } else {
          WriteStatus(db, std::get<StatusMessage>(message));
        }
      } catch (const PgError& e) {
        if (!oneByOne || !e.dataError()) throw;
        db.Exec("ROLLBACK TO SAVEPOINT message");
        outcome.refused.push_back(Describe(message) + ": " + e.what());
      }
      if (oneByOne) db.Exec("RELEASE SAVEPOINT message");
    }
    for (const std::string& site : sitesWithRows)
      db.Exec(kSeen, {site});
    for (const SiteDatabase& pair : heard) {
      const auto held = outcome.held.find(pair);
      db.Exec(kDatabaseHeard, {pair.first, pair.second,
                               std::to_string(held == outcome.held.end() ? 0 : held->second.rows)});
    }
    for (const auto& [site, keys] : outcome.conflicts)
      db.Exec(kConflicts, {site, std::to_string(keys.size())});
    db.Exec("COMMIT");
  } catch (...) {
    if (db.ok()) {
      try {
        db.Exec("ROLLBACK");
      } catch (const PgError&) {
        // The connection went while rolling back: the server rolls back itself.
      }
    }
    throw;
  }
  return outcome;
}

std::string InsertCommand(PgConnection& db, const Command& c) {
  db.Exec("BEGIN");
  try {
    const PgResult r = db.Exec(
        "INSERT INTO commands (site, code, extension, class_value, wakeup_date, wakeup_time) "
        "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
        {c.site, c.code, c.extension, c.classValue, c.wakeupDate, c.wakeupTime});
    db.Exec("SELECT pg_notify($1, $2)", {std::string(kCommandsChannel), c.site});
    db.Exec("COMMIT");
    return r.text(0, 0);
  } catch (...) {
    if (db.ok()) db.Exec("ROLLBACK");
    throw;
  }
}

std::vector<Command> OpenCommands(PgConnection& db) {
  const PgResult r = db.Exec(
      "SELECT c.id, c.site, s.database_id, c.code, c.extension, c.class_value, c.wakeup_date, "
      "c.wakeup_time FROM commands c JOIN sites s ON s.site = c.site "
      "WHERE c.state IN ('queued', 'published') AND s.state = 'online' "
      "ORDER BY c.queued_at LIMIT 1000");
  std::vector<Command> commands;
  for (int i = 0; i < r.rows(); ++i)
    commands.push_back(Command{r.text(i, 0), r.text(i, 1), r.optional(i, 2), r.text(i, 3),
                               r.text(i, 4), r.optional(i, 5), r.optional(i, 6), r.optional(i, 7)});
  return commands;
}

void MarkPublished(PgConnection& db, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::string array = "{";
  for (const std::string& id : ids)
    array += (array.size() > 1 ? "," : "") + id;
  array += "}";
  db.Exec(
      // The site's answer may be stored before the PUBACK is: the time is kept
      // whatever the state, the state moves only forward.
      "UPDATE commands SET published_at = clock_timestamp(), "
      "state = CASE WHEN state = 'queued' THEN 'published' ELSE state END "
      "WHERE id = ANY($1::uuid[])",
      {array});
}

}  // namespace pbx::hub

namespace pbx::hub {

bool SiteKnown(PgConnection& db, const std::string& site) {
  return db.Exec("SELECT 1 FROM sites WHERE site = $1", {site}).rows() == 1;
}

Adoption AdoptDatabase(PgConnection& db, const std::string& site, const std::string& database) {
  Adoption adoption;
  db.Exec("BEGIN");
  try {
    const PgResult known = db.Exec(
        "SELECT s.database_id FROM site_databases d JOIN sites s ON s.site = d.site "
        "WHERE d.site = $1 AND d.database_id = $2 FOR UPDATE OF s",
        {site, database});
    adoption.heard = known.rows() == 1;
    if (adoption.heard) {
      adoption.before = known.optional(0, 0);
      db.Exec("UPDATE sites SET database_id = $2, adopted_at = clock_timestamp() WHERE site = $1",
              {site, database});
      db.Exec(
          "UPDATE site_databases SET adopted_at = clock_timestamp() "
          "WHERE site = $1 AND database_id = $2",
          {site, database});
      db.Exec("SELECT pg_notify($1, $2)", {std::string(kSitesChannel), site + "/" + database});
    }
    db.Exec("COMMIT");
  } catch (...) {
    if (db.ok()) db.Exec("ROLLBACK");
    throw;
  }
  return adoption;
}

}  // namespace pbx::hub
