// SPDX-License-Identifier: Apache-2.0
#include "payload.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <span>

#include "chain/names.h"
#include "chain/tables.h"
#include "common/civil_time.h"

namespace pbx::hub {
namespace {

using nlohmann::json;

constexpr bool kText = false;
constexpr bool kInteger = true;
constexpr bool kOptional = false;
// The site's texts are dates, codes, numbers dialled: far shorter. A longer one
// would be no row of the site's, and an indexed one could exceed what an index
// entry holds, failing every batch it is in.
constexpr std::size_t kMaxText = 1024;

// The declaration's names are literals: their data() ends in a NUL.
ColumnSpec SpecOf(const chain::Column& column) {
  return {column.name.data(), column.type == chain::ColumnType::kInteger, column.notNull,
          column.changes};
}

std::vector<ColumnSpec> SpecsOf(std::span<const chain::Column> columns) {
  std::vector<ColumnSpec> specs;
  for (const chain::Column& column : columns)
    specs.push_back(SpecOf(column));
  return specs;
}

// The columns of the site's tables as the chain declares them, without id and
// copies.
const std::vector<TableSpec> kTables = [] {
  std::vector<TableSpec> tables;
  for (const chain::Table& table : chain::kForwardedTables)
    tables.push_back({table.name, SpecsOf(table.columns), table.charge, table.copies});
  return tables;
}();

const std::vector<ColumnSpec> kChargeColumns = SpecsOf(chain::kChargeColumns);

// A member's value as a statement parameter: nullopt for NULL; *problem set when
// it is of the wrong kind (or a text PostgreSQL cannot hold: a NUL character).
Param Value(const json& object, const ColumnSpec& column, std::string* problem) {
  const auto it = object.find(column.name);
  if (it == object.end() || it->is_null()) {
    if (column.required) *problem = std::string("no ") + column.name;
    return std::nullopt;
  }
  if (column.integer) {
    if (it->is_number_integer() &&
        !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
      return std::to_string(it->get<std::int64_t>());
    *problem = std::string(column.name) + " is not an integer";
    return std::nullopt;
  }
  if (!it->is_string()) {
    *problem = std::string(column.name) + " is not a text";
    return std::nullopt;
  }
  const std::string& text = it->get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) {
    *problem = std::string(column.name) + " holds a NUL character";
    return std::nullopt;
  }
  if (text.size() > kMaxText) {
    *problem = std::string(column.name) + " is longer than " + std::to_string(kMaxText) + " bytes";
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> OptionalText(const json& object, const char* name,
                                        std::string* problem) {
  return Value(object, {name, kText, kOptional}, problem);
}

std::optional<std::int64_t> OptionalInteger(const json& object, const char* name,
                                            std::string* problem) {
  const Param text = Value(object, {name, kInteger, kOptional}, problem);
  if (!text) return std::nullopt;
  return std::stoll(*text);
}

Parsed Refuse(std::string reason) {
  return Parsed{std::nullopt, std::move(reason)};
}

// The site database a payload names; *problem when it names none.
std::string DatabaseOf(const json& body, std::string* problem) {
  const auto database = body.find("database");
  if (database == body.end() || !database->is_string() ||
      !chain::ValidDatabaseId(database->get_ref<const std::string&>())) {
    *problem = "its database is no database id";
    return {};
  }
  return database->get<std::string>();
}

Parsed ParseRecord(const chain::TopicParts& topic, const json& body) {
  RecordMessage m;
  m.site = topic.site;
  m.table = topic.table;
  std::string problem;
  m.database = DatabaseOf(body, &problem);
  if (!problem.empty()) return Refuse(problem);
  const auto site = body.find("site");
  const auto table = body.find("table");
  const auto key = body.find("key");
  const auto id = body.find("id");
  if (site == body.end() || !site->is_string() || *site != topic.site)
    return Refuse("its site is not the topic's " + topic.site);
  if (table == body.end() || !table->is_string() || *table != topic.table)
    return Refuse("its table is not the topic's " + topic.table);
  if (id == body.end() || !id->is_number_integer() || id->get<std::int64_t>() < 1 ||
      (id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX))
    return Refuse("its id is not a positive integer");
  m.rowId = id->get<std::int64_t>();
  m.key = chain::Key(m.site, m.database, m.table, m.rowId);
  if (key == body.end() || !key->is_string() || *key != m.key)
    return Refuse("its key is not " + m.key);
  const std::optional<std::int64_t> seq = OptionalInteger(body, "seq", &problem);
  m.committedAt = OptionalText(body, "committed_at", &problem);
  if (!problem.empty()) return Refuse(problem);
  if (!seq || *seq < 1) return Refuse("its seq is not a positive integer");
  m.seq = *seq;
  if (m.committedAt && !ValidUtcTime(*m.committedAt))
    return Refuse("committed_at is not a UTC date-time");
  const auto row = body.find("row");
  if (row == body.end() || !row->is_object()) return Refuse("it has no row object");
  const TableSpec* spec = FindTable(m.table);
  if (spec->copies) {
    const std::optional<std::int64_t> copies = OptionalInteger(*row, "copies", &problem);
    if (!problem.empty() || (copies && *copies < 1))
      return Refuse("row: copies is not a positive integer");
    m.copies = copies.value_or(1);
  }
  for (const ColumnSpec& column : spec->columns) {
    m.values.push_back(Value(*row, column, &problem));
    if (!problem.empty()) return Refuse("row: " + problem);
  }
  if (spec->charge) {
    const auto charge = row->find("charge");
    const bool none = charge == row->end() || charge->is_null();
    if (!none && !charge->is_object()) return Refuse("row: charge is not an object");
    for (const ColumnSpec& column : kChargeColumns) {
      m.values.push_back(none ? std::nullopt : Value(*charge, column, &problem));
      if (!problem.empty()) return Refuse("row: charge: " + problem);
    }
  }
  return Parsed{Inbound(std::move(m)), {}};
}

Parsed ParseStatus(const chain::TopicParts& topic, const json& body) {
  StatusMessage m;
  m.site = topic.site;
  std::string problem;
  m.database = DatabaseOf(body, &problem);
  if (!problem.empty()) return Refuse(problem);
  const auto site = body.find("site");
  if (site == body.end() || !site->is_string() || *site != topic.site)
    return Refuse("its site is not the topic's " + topic.site);
  const auto state = body.find("state");
  if (state == body.end() || !state->is_string() || (*state != "online" && *state != "offline"))
    return Refuse("its state is neither online nor offline");
  m.state = state->get<std::string>();
  m.link = OptionalText(body, "link", &problem);
  m.phase = OptionalText(body, "phase", &problem);
  m.lastRecordAt = OptionalText(body, "last_record_at", &problem);
  m.outbox = OptionalInteger(body, "outbox", &problem);
  m.pbxhostVersion = OptionalText(body, "pbxhost", &problem);
  m.driverVersion = OptionalText(body, "driver", &problem);
  m.at = OptionalText(body, "at", &problem);
  if (!problem.empty()) return Refuse(problem);
  if (m.at && !ValidUtcTime(*m.at)) return Refuse("at is not a UTC date-time");
  return Parsed{Inbound(std::move(m)), {}};
}

bool HexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

json OptionalJson(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

}  // namespace

const std::vector<TableSpec>& TableSpecs() {
  return kTables;
}

const std::vector<ColumnSpec>& ChargeSpecs() {
  return kChargeColumns;
}

const TableSpec* FindTable(std::string_view name) {
  const auto it = std::find_if(kTables.begin(), kTables.end(),
                               [name](const TableSpec& t) { return t.name == name; });
  return it == kTables.end() ? nullptr : &*it;
}

Parsed ParseInbound(std::string_view topic, std::string_view payload) {
  const auto parts = chain::ParseTopic(topic);
  if (!parts || (parts->kind != chain::TopicParts::Kind::kRecords &&
                 parts->kind != chain::TopicParts::Kind::kStatus))
    return Refuse("not a topic of a site's records or status");
  const json body = json::parse(payload, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Refuse("not a JSON object");
  const auto schema = body.find("schema");
  if (schema == body.end() || !schema->is_number_integer() ||
      schema->get<std::int64_t>() != chain::kWireSchema)
    return Refuse("not of schema " + std::to_string(chain::kWireSchema));
  return parts->kind == chain::TopicParts::Kind::kRecords ? ParseRecord(*parts, body)
                                                          : ParseStatus(*parts, body);
}

bool ValidUtcTime(std::string_view text) {
  if (text.size() < 20 || text.back() != 'Z' || text[10] != 'T') return false;
  std::string_view fraction = text.substr(19, text.size() - 20);
  if (!fraction.empty()) {
    if (fraction.size() < 2 || fraction.size() > 7 || fraction[0] != '.') return false;
    fraction.remove_prefix(1);
    if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  }
  // Of the years a site's dates have (100 to 9999; PostgreSQL has no year 0).
  const std::optional<common::CivilTime> t = common::ParseDateTime(text.substr(0, 19));
  return text[16] == ':' && t && t->year >= 100;
}

bool IsUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !HexDigit(text[i])) return false;
  }
  return true;
}

std::string ConfirmPayload(std::string_view site, std::string_view database,
                           const std::vector<ConfirmedRow>& rows) {
  json list = json::array();
  for (const ConfirmedRow& row : rows)
    list.push_back({{"key", row.key}, {"seq", row.seq}});
  return json{
      {"schema", chain::kWireSchema}, {"site", site}, {"database", database}, {"rows", list}}
      .dump();
}

std::string HeldNoticePayload(std::string_view site, std::string_view database,
                              std::string_view centreDatabase) {
  return json{{"schema", chain::kWireSchema},
              {"site", site},
              {"database", database},
              {"notice", "another_database"},
              {"centre_database", centreDatabase}}
      .dump();
}

std::string AdoptedNoticePayload(std::string_view site, std::string_view database) {
  return json{
      {"schema", chain::kWireSchema}, {"site", site}, {"database", database}, {"notice", "adopted"}}
      .dump();
}

std::string CommandPayload(const Command& command) {
  return json{{"schema", chain::kWireSchema},
              {"id", command.id},
              {"database", OptionalJson(command.database)},
              {"code", command.code},
              {"extension", command.extension},
              {"wakeup_date", OptionalJson(command.wakeupDate)},
              {"wakeup_time", OptionalJson(command.wakeupTime)},
              {"class_value", OptionalJson(command.classValue)}}
      .dump();
}

}  // namespace pbx::hub
