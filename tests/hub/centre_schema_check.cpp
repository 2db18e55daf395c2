// SPDX-License-Identifier: Apache-2.0
// The centre's migrated PostgreSQL schema against the chain's declaration of the
// forwarded tables: every table with the centre's own columns, the site's
// declared ones of the same type, copies and the charge where declared, and no
// other column. A column NOT NULL at the centre must be NOT NULL at the site too
// (else a row the site may send would fail); the centre may be looser.
//
// Usage: pbx_hub_centre_schema_check CONNINFO; prints each difference, exit 1
// when there is one. Run by hub_smoke.py on the databases it migrates.
#include <iostream>
#include <map>
#include <string>

#include "chain/tables.h"
#include "pg.h"

namespace {

using pbx::chain::CentreColumn;
using pbx::chain::Column;

struct Expected {
  std::string type;
  bool notNull;
  bool exact;  // the centre's own columns: NOT NULL exactly as declared
};

std::map<std::string, Expected> ExpectedColumns(const pbx::chain::Table& table) {
  std::map<std::string, Expected> columns;
  for (const CentreColumn& c : pbx::chain::kCentreKeyColumns)
    columns[std::string(c.name)] = {std::string(c.type), c.notNull, true};
  for (const CentreColumn& c : pbx::chain::kCentreTimeColumns)
    columns[std::string(c.name)] = {std::string(c.type), c.notNull, true};
  for (const Column& c : table.columns)
    columns[std::string(c.name)] = {std::string(pbx::chain::PostgresType(c.type)), c.notNull,
                                    false};
  if (table.copies) columns[std::string(pbx::chain::kCopiesColumn)] = {"bigint", true, true};
  if (table.charge) {
    // A call without a charge: every charge column NULL.
    for (const Column& c : pbx::chain::kChargeColumns)
      columns[std::string(c.name)] = {std::string(pbx::chain::PostgresType(c.type)), false, true};
  }
  return columns;
}

int Differences(pbx::hub::PgConnection& db, const pbx::chain::Table& table) {
  const std::string name(table.name);
  std::map<std::string, Expected> expected = ExpectedColumns(table);
  const pbx::hub::PgResult found = db.Exec(
      "SELECT column_name, data_type, is_nullable = 'NO' FROM information_schema.columns "
      "WHERE table_schema = current_schema() AND table_name = $1",
      {name});
  int differences = 0;
  const auto differ = [&](const std::string& column, const std::string& what) {
    std::cout << name << "." << column << ": " << what << "\n";
    ++differences;
  };
  if (found.rows() == 0) differ("*", "no such table at the centre");
  for (int r = 0; r < found.rows(); ++r) {
    const std::string column = found.text(r, 0);
    const std::string type = found.text(r, 1);
    const bool notNull = found.text(r, 2) == "t";
    const auto it = expected.find(column);
    if (it == expected.end()) {
      differ(column, "at the centre only");
      continue;
    }
    if (type != it->second.type) differ(column, type + " at the centre, " + it->second.type);
    if (it->second.exact ? notNull != it->second.notNull : notNull && !it->second.notNull)
      differ(column, notNull ? "NOT NULL at the centre only" : "nullable at the centre");
    expected.erase(it);
  }
  if (found.rows() > 0)
    for (const auto& [column, _] : expected)
      differ(column, "not at the centre");
  return differences;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " CONNINFO\n";
    return 2;
  }
  try {
    pbx::hub::PgConnection db(argv[1]);
    int differences = 0;
    for (const pbx::chain::Table& table : pbx::chain::kForwardedTables)
      differences += Differences(db, table);
    return differences == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
}
