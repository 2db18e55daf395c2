// SPDX-License-Identifier: Apache-2.0
// The messages pbxhub reads from the broker (a site's stored rows and its
// status) and those it writes (confirmations, notices, commands), as JSON
// objects of schema 2. A payload that does not fit is refused with the reason: it is logged
// and dropped, never stored and never confirmed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pg.h"

namespace pbx::hub {

// One column of a forwarded table as the site sends it in `row` (made from
// chain::Column).
struct ColumnSpec {
  const char* name;
  bool integer;   // BIGINT; else TEXT
  bool required;  // NOT NULL at the site, so a row without it is no row of that table
  // Changes at the site after the row was written (a request's state): not part
  // of what tells a row sent again from another row under the same key.
  bool changes = false;
};

struct TableSpec {
  std::string_view name;
  std::vector<ColumnSpec> columns;
  bool charge = false;  // call_records: the charge object, four more columns
  bool copies = false;  // a record: the copies the exchange sent of it
};

// Every forwarded table, in the order of the chain's declaration
// (chain/tables.h), from which they are made.
const std::vector<TableSpec>& TableSpecs();
// A call record's charge, the four columns after the table's own.
const std::vector<ColumnSpec>& ChargeSpecs();
const TableSpec* FindTable(std::string_view name);

// A stored row of a site, ready for its INSERT.
struct RecordMessage {
  std::string site;
  std::string database;
  std::string table;
  std::string key;
  std::int64_t rowId = 0;
  std::int64_t seq = 0;
  std::int64_t copies = 1;                 // a record's; 1 for the other tables
  std::optional<std::string> committedAt;  // ISO 8601 UTC
  // The table's columns in TableSpec order, then the four charge columns for a
  // call record; texts of integers in decimal.
  std::vector<Param> values;
};

// A site's status (its last will: state offline and nothing else).
struct StatusMessage {
  std::string site;
  std::string database;
  std::string state;  // online, offline
  std::optional<std::string> link;
  std::optional<std::string> phase;
  std::optional<std::string> lastRecordAt;
  std::optional<std::int64_t> outbox;
  std::optional<std::string> pbxhostVersion;
  std::optional<std::string> driverVersion;
  std::optional<std::string> at;  // ISO 8601 UTC
};

using Inbound = std::variant<RecordMessage, StatusMessage>;

struct Parsed {
  std::optional<Inbound> message;
  std::string refusal;  // why there is none
};

// A message from topic pbx/<site>/records/<table> or pbx/<site>/status.
Parsed ParseInbound(std::string_view topic, std::string_view payload);

// "2026-12-24T05:31:07Z", "2026-12-24T05:31:07.412Z": a real UTC date-time.
bool ValidUtcTime(std::string_view text);
// 8-4-4-4-12 hexadecimal digits.
bool IsUuid(std::string_view text);

// A row committed at the centre: its key and the seq it came with.
struct ConfirmedRow {
  std::string key;
  std::int64_t seq = 0;
};
// {"schema":2,"site":...,"database":...,"rows":[{"key":...,"seq":...}, ...]}.
std::string ConfirmPayload(std::string_view site, std::string_view database,
                           const std::vector<ConfirmedRow>& rows);
// On the site's confirm topic too: the centre holds the site's name for
// centreDatabase, so the rows of database are held back ("another_database").
std::string HeldNoticePayload(std::string_view site, std::string_view database,
                              std::string_view centreDatabase);
// An operator made database the site's: send what is held now ("adopted").
std::string AdoptedNoticePayload(std::string_view site, std::string_view database);

struct Command {
  std::string id;
  std::string site;
  // The site's current database when it is published (none known: any database
  // under the name takes it).
  std::optional<std::string> database;
  std::string code;
  std::string extension;
  std::optional<std::string> classValue;
  std::optional<std::string> wakeupDate;
  std::optional<std::string> wakeupTime;
};
std::string CommandPayload(const Command& command);

}  // namespace pbx::hub
