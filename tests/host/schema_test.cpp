// SPDX-License-Identifier: Apache-2.0
// The site's schema against the chain's declaration of the forwarded tables,
// and a file of every past version brought to this one.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "chain/tables.h"
#include "host/store/store.h"
#include "old_schema.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

constexpr CivilTime kNow{2024, 3, 10, 12, 0, 0};

// (name, type, NOT NULL, part of the primary key) of a table's columns, in order.
using ColumnInfo = std::tuple<std::string, std::string, bool, bool>;

std::vector<ColumnInfo> TableInfo(Database& db, std::string_view table) {
  Statement info(db, ("PRAGMA table_info(" + std::string(table) + ")").c_str());
  std::vector<ColumnInfo> columns;
  while (info.Step())
    columns.emplace_back(info.Text(1), info.Text(2), info.Int(3) != 0, info.Int(5) != 0);
  return columns;
}

std::vector<ColumnInfo> Declared(std::string_view key, std::span<const chain::Column> columns,
                                 bool copies) {
  std::vector<ColumnInfo> expected = {{std::string(key), "INTEGER", false, true}};
  for (const chain::Column& c : columns)
    expected.emplace_back(std::string(c.name), std::string(chain::SqliteType(c.type)), c.notNull,
                          false);
  if (copies) expected.emplace_back(std::string(chain::kCopiesColumn), "INTEGER", true, false);
  return expected;
}

// A column added at the site and not declared would not reach the centre: the
// payload writer reads the declared columns only.
TEST(SiteSchema, EveryForwardedTableIsAsTheChainDeclaresIt) {
  Store store(":memory:");
  for (const chain::Table& table : chain::kForwardedTables) {
    SCOPED_TRACE(table.name);
    EXPECT_EQ(TableInfo(store.db(), table.name),
              Declared(chain::kRowKey, table.columns, table.copies));
  }
  EXPECT_EQ(TableInfo(store.db(), chain::kChargeTable),
            Declared(chain::kChargeKey, chain::kChargeColumns, false));
}

// Everything a file's schema is made of: each table's columns, and the text of
// every index and trigger.
struct Shape {
  std::map<std::string, std::vector<ColumnInfo>> tables;
  std::map<std::string, std::string> indexesAndTriggers;
  bool operator==(const Shape&) const = default;
};

Shape ShapeOf(Database& db) {
  Shape shape;
  std::vector<std::string> tables;
  Statement master(db,
                   "SELECT type, name, coalesce(sql, '') FROM sqlite_master "
                   "WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  while (master.Step()) {
    if (master.Text(0) == "table") {
      tables.push_back(master.Text(1));
    } else {
      shape.indexesAndTriggers[master.Text(0) + " " + master.Text(1)] = master.Text(2);
    }
  }
  for (const std::string& table : tables)
    shape.tables[table] = TableInfo(db, table);
  return shape;
}

TEST(SiteSchema, AFileOfEveryPastVersion_ComesToTheSchemaOfANewFile_WithItsRows) {
  Shape fresh;
  {
    Store store(":memory:");
    store.KeepOutbox(true);
    fresh = ShapeOf(store.db());
  }
  const CallRow call{"2024-03-10T00:00:00", "2024-03-10T11:58:00", 125, "101", 3, "4812345"};
  for (int version = 0; version < kSchemaVersion; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    test::TempDir dir;
    const std::string path = dir.File("old.db");
    if (version > 0) {
      Store store(path);
      store.KeepOutbox(true);
      store.Add(call, kNow);
      ASSERT_TRUE(test::MakeVersion(store.db(), version))
          << "no MakeVersion" << version << " in old_schema.h for the step after it";
    }
    Store again(path);
    {
      Statement v(again.db(), "PRAGMA user_version");
      ASSERT_TRUE(v.Step());
      EXPECT_EQ(v.Int(0), kSchemaVersion);
    }
    again.KeepOutbox(true);
    EXPECT_EQ(ShapeOf(again.db()), fresh);
    EXPECT_EQ(again.Calls(std::nullopt).size(), version > 0 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace pbx::host
