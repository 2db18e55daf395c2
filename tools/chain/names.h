// SPDX-License-Identifier: Apache-2.0
// The names shared by a site and the centre: site names, idempotency keys and
// topics (docs/chain.md).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/tables.h"  // the forwarded tables, IsForwardedTable

namespace pbx::chain {

// The payloads' format; a receiver drops a payload of another schema (2: every
// row names its site database; 1 was never released and is refused).
inline constexpr int kWireSchema = 2;

// 1 to 64 of A-Z a-z 0-9 _ -, not "hub": a name is a topic level and the head of
// every key.
bool ValidSiteName(std::string_view site);

// A site database's identity: a UUID in lower-case hexadecimal, 8-4-4-4-12, made
// with the site's SQLite file.
bool ValidDatabaseId(std::string_view id);

// "<site>/<database>/<table>/<row id>": two databases under one site name (a
// reinstall, a restore, a second pbxhost) never share a key.
std::string Key(std::string_view site, std::string_view database, std::string_view table,
                std::int64_t rowId);

struct KeyParts {
  std::string site;
  std::string database;
  std::string table;
  std::int64_t rowId = 0;
};
// nullopt unless the text is a key of a valid site, database and forwarded table.
std::optional<KeyParts> ParseKey(std::string_view key);

std::string RecordsTopic(std::string_view site,
                         std::string_view table);  // pbx/<site>/records/<table>
std::string StatusTopic(std::string_view site);    // pbx/<site>/status
std::string CommandsTopic(std::string_view site);  // pbx/<site>/commands
std::string ConfirmTopic(std::string_view site);   // pbx/<site>/confirm
inline constexpr std::string_view kHubStatusTopic = "pbx/hub/status";
// Every site's records and statuses, for the centre's subscription.
inline constexpr std::string_view kAllRecordsFilter = "pbx/+/records/+";
inline constexpr std::string_view kAllStatusFilter = "pbx/+/status";

// What a topic is, read back: the site and, for records, the table.
struct TopicParts {
  enum class Kind { kRecords, kStatus, kCommands, kConfirm, kHubStatus } kind;
  std::string site;
  std::string table;
};
std::optional<TopicParts> ParseTopic(std::string_view topic);

}  // namespace pbx::chain
