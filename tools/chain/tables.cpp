// SPDX-License-Identifier: Apache-2.0
#include "chain/tables.h"

#include <algorithm>

namespace pbx::chain {

// Gives each column type its name in either database, with anything but kInteger as text, and
// finds forwarded tables by exact name; the pointer returned is into the constant
// kForwardedTables, so callers never free it.
std::string_view SqliteType(ColumnType type) {
  return type == ColumnType::kInteger ? "INTEGER" : "TEXT";
}

std::string_view PostgresType(ColumnType type) {
  return type == ColumnType::kInteger ? "bigint" : "text";
}

const Table* FindForwardedTable(std::string_view name) {
  const auto it = std::find_if(kForwardedTables.begin(), kForwardedTables.end(),
                               [name](const Table& t) { return t.name == name; });
  return it == kForwardedTables.end() ? nullptr : &*it;
}

bool IsForwardedTable(std::string_view table) {
  return FindForwardedTable(table) != nullptr;
}

}  // namespace pbx::chain
