// SPDX-License-Identifier: Apache-2.0
// What `pbxhub calls`, `sites` and `commands` print: a query's rows as a table,
// CSV or JSON.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "pg.h"

namespace pbx::hub {

enum class Format { kTable, kCsv, kJson };

// Table: a header and aligned columns, NULL as "-". CSV: a header line, NULL
// empty. JSON: an array of objects, numbers unquoted, NULL as null.
void PrintRows(std::ostream& out, const PgResult& rows, Format format);

struct CallQuery {
  std::optional<std::string> site;
  std::optional<std::string> since;  // ISO bounds on the start of the call
  std::optional<std::string> until;
  std::optional<std::string> extension;
};

PgResult QueryCalls(PgConnection& db, const CallQuery& query);
PgResult QuerySites(PgConnection& db);
PgResult QueryCommands(PgConnection& db, const std::optional<std::string>& site);

}  // namespace pbx::hub
