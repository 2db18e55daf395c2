// SPDX-License-Identifier: Apache-2.0
#include "reports.h"

#include <algorithm>
#include <vector>

#include "common/text_fields.h"

namespace pbx::hub {
namespace {

// PostgreSQL's type ids of the integer columns (pg_type.dat): printed as numbers.
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;

bool Numeric(const PgResult& rows, int column) {
  const Oid type = PQftype(rows.get(), column);
  return type == kInt8 || type == kInt2 || type == kInt4;
}

std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

void PrintTable(std::ostream& out, const PgResult& rows) {
  const int columns = rows.columns();
  std::vector<std::size_t> widths(static_cast<std::size_t>(columns));
  const auto cell = [&](int r, int c) {
    return rows.null(r, c) ? std::string("-") : rows.text(r, c);
  };
  for (int c = 0; c < columns; ++c) {
    auto& w = widths[static_cast<std::size_t>(c)];
    w = rows.columnName(c).size();
    for (int r = 0; r < rows.rows(); ++r)
      w = std::max(w, cell(r, c).size());
  }
  const auto line = [&](auto text) {
    std::string s;
    for (int c = 0; c < columns; ++c)
      s += c + 1 < columns ? Pad(text(c), widths[static_cast<std::size_t>(c)] + 2) : text(c);
    out << s << '\n';
  };
  line([&](int c) { return rows.columnName(c); });
  for (int r = 0; r < rows.rows(); ++r)
    line([&](int c) { return cell(r, c); });
}

void PrintCsv(std::ostream& out, const PgResult& rows) {
  for (int c = 0; c < rows.columns(); ++c)
    out << (c == 0 ? "" : ",") << common::CsvField(rows.columnName(c));
  out << '\n';
  for (int r = 0; r < rows.rows(); ++r) {
    for (int c = 0; c < rows.columns(); ++c)
      out << (c == 0 ? "" : ",") << (rows.null(r, c) ? "" : common::CsvField(rows.text(r, c)));
    out << '\n';
  }
}

void PrintJson(std::ostream& out, const PgResult& rows) {
  out << '[';
  for (int r = 0; r < rows.rows(); ++r) {
    out << (r == 0 ? "\n  {" : ",\n  {");
    for (int c = 0; c < rows.columns(); ++c) {
      out << (c == 0 ? "" : ", ") << common::JsonString(rows.columnName(c)) << ": ";
      if (rows.null(r, c))
        out << "null";
      else if (Numeric(rows, c))
        out << rows.text(r, c);
      else
        out << common::JsonString(rows.text(r, c));
    }
    out << '}';
  }
  out << (rows.rows() == 0 ? "]\n" : "\n]\n");
}

}  // namespace

void PrintRows(std::ostream& out, const PgResult& rows, Format format) {
  switch (format) {
    case Format::kTable:
      PrintTable(out, rows);
      break;
    case Format::kCsv:
      PrintCsv(out, rows);
      break;
    case Format::kJson:
      PrintJson(out, rows);
      break;
  }
}

PgResult QueryCalls(PgConnection& db, const CallQuery& q) {
  return db.Exec(
      "SELECT site, site_row_id AS id, received_at, call_date, start, duration_s, extension, "
      "meter_pulses, called_number, amount_cents, currency, tariff_version, rule, "
      "to_char(site_committed_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') "
      "AS site_committed_at FROM call_records "
      "WHERE ($1::text IS NULL OR site = $1) AND ($2::text IS NULL OR start >= $2) "
      "AND ($3::text IS NULL OR start <= $3) AND ($4::text IS NULL OR extension = $4) "
      "ORDER BY start, site, site_row_id",
      {q.site, q.since, q.until, q.extension});
}

PgResult QuerySites(PgConnection& db) {
  // conflict: another database than the site's was heard under its name within
  // the last stretch and since the site's was adopted (its rows held back);
  // unknown: only commands, forced, name it.
  return db.Exec(
      "WITH waiting AS (SELECT site, count(*) AS n FROM commands "
      "WHERE state IN ('queued', 'published') GROUP BY site), "
      "rival AS (SELECT DISTINCT ON (d.site) d.site, d.database_id, d.held_rows "
      "FROM site_databases d JOIN sites s ON s.site = d.site "
      "WHERE d.database_id IS DISTINCT FROM s.database_id "
      "AND d.last_seen > clock_timestamp() - interval '10 minutes' "
      "AND d.last_seen > coalesce(s.adopted_at, '-infinity') "
      "ORDER BY d.site, d.last_seen DESC) "
      "SELECT coalesce(s.site, w.site) AS site, "
      "CASE WHEN s.site IS NULL THEN 'unknown' WHEN r.site IS NOT NULL THEN 'conflict' "
      "ELSE s.state END AS state, s.database_id AS database, r.database_id AS other_database, "
      "r.held_rows AS held, s.row_conflicts AS conflicts, coalesce(w.n, 0) AS waiting, "
      "s.link, s.phase, s.last_record_at, s.outbox, s.pbxhost_version AS pbxhost, "
      "s.driver_version AS driver, "
      "to_char(s.status_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS status_at, "
      "to_char(s.seen_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS seen_at "
      "FROM sites s FULL JOIN waiting w ON w.site = s.site LEFT JOIN rival r ON r.site = s.site "
      "ORDER BY 1");
}

PgResult QueryCommands(PgConnection& db, const std::optional<std::string>& site) {
  constexpr const char* kUtc = " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";
  return db.Exec(std::string("SELECT id, site, code, extension, class_value, wakeup_date, "
                             "wakeup_time, state, result_code, reason, site_request_id, "
                             "to_char(queued_at") +
                     kUtc + " AS queued_at, to_char(published_at" + kUtc +
                     " AS published_at, to_char(accepted_at" + kUtc +
                     " AS accepted_at, to_char(finished_at" + kUtc +
                     " AS finished_at FROM commands WHERE ($1::text IS NULL OR site = $1) "
                     "ORDER BY queued_at, id",
                 {site});
}

}  // namespace pbx::hub
