// SPDX-License-Identifier: Apache-2.0
#include "store.h"

#include <set>

namespace pbx::hub {
namespace {

// INSERT ... ON CONFLICT (key) DO NOTHING for one table; the names come from
// TableSpecs, never from a message.
std::string InsertSql(const TableSpec& spec) {
  std::string columns = "key, site, site_row_id, seq";
  for (const ColumnSpec& c : spec.columns)
    columns += std::string(", ") + c.name;
  if (spec.charge) columns += ", amount_cents, currency, tariff_version, rule";
  columns += ", site_committed_at";
  const std::size_t count = 5 + spec.columns.size() + (spec.charge ? 4 : 0);
  std::string values;
  for (std::size_t i = 1; i <= count; ++i)
    values += (i == 1 ? "$" : ", $") + std::to_string(i);
  return "INSERT INTO " + std::string(spec.name) + " (" + columns + ") VALUES (" + values +
         ") ON CONFLICT (key) DO NOTHING";
}

const std::map<std::string_view, std::string>& InsertStatements() {
  static const std::map<std::string_view, std::string> statements = [] {
    std::map<std::string_view, std::string> m;
    for (const TableSpec& spec : TableSpecs())
      m.emplace(spec.name, InsertSql(spec));
    return m;
  }();
  return statements;
}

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

// The site finished it: done or failed with its code.
constexpr const char* kFinished =
    "UPDATE commands SET state = $3, result_code = $4, finished_at = clock_timestamp(), "
    "site_request_id = coalesce(site_request_id, $5::bigint), "
    "accepted_at = coalesce(accepted_at, clock_timestamp()) "
    "WHERE id = $1::uuid AND site = $2 AND state NOT IN ('done', 'failed')";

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

void WriteRecord(PgConnection& db, const RecordMessage& m) {
  const TableSpec& spec = *FindTable(m.table);
  std::vector<Param> params = {m.key, m.site, std::to_string(m.rowId),
                               m.seq ? Param(std::to_string(*m.seq)) : std::nullopt};
  params.insert(params.end(), m.values.begin(), m.values.end());
  params.push_back(m.committedAt);
  db.Exec(InsertStatements().at(spec.name), params);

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
    if (state != "done" && state != "failed") return;
    db.Exec(kFinished, {*central, m.site, state, Column(m, spec, "result_code"),
                        Column(m, spec, "request_id")});
  }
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

BatchOutcome WriteBatch(PgConnection& db, const std::vector<Inbound>& batch, bool oneByOne) {
  BatchOutcome outcome;
  std::set<std::string> sitesWithRows;
  db.Exec("BEGIN");
  try {
    for (const Inbound& message : batch) {
      if (oneByOne) db.Exec("SAVEPOINT message");
      try {
        if (const auto* record = std::get_if<RecordMessage>(&message)) {
          WriteRecord(db, *record);
          outcome.committed[record->site].push_back(record->key);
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
      "SELECT c.id, c.site, c.code, c.extension, c.class_value, c.wakeup_date, c.wakeup_time "
      "FROM commands c JOIN sites s ON s.site = c.site "
      "WHERE c.state IN ('queued', 'published') AND s.state = 'online' "
      "ORDER BY c.queued_at LIMIT 1000");
  std::vector<Command> commands;
  for (int i = 0; i < r.rows(); ++i)
    commands.push_back(Command{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3),
                               r.optional(i, 4), r.optional(i, 5), r.optional(i, 6)});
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
