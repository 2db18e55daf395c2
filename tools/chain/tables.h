// SPDX-License-Identifier: Apache-2.0
// The tables a site forwards to the centre, declared once for both sides: their
// names, their columns with the types each database gives them, which columns are
// NOT NULL at the site, which change after a row was written, and the row's key.
// The site's payload writer reads the columns named here, the centre's reader
// takes them; the tests hold both databases' migrated schemas against this list,
// so that a column added on one side only fails a test.
//
// Adding a forwarded table (docs/chain.md, "Adding a table"):
//   1. one entry in kForwardedTables below (its columns in the order the site's
//      CREATE TABLE gives them);
//   2. a step of the site's schema (tools/host/store/schema.cpp) that makes the
//      table and, when the site keeps an outbox, its outbox triggers
//      (MakeTriggers); kSchemaVersion one higher;
//   3. a step of the centre's schema (tools/hub/schema.cpp) that makes the table
//      with the centre's columns (kCentreColumns) before the table's own;
//      kSchemaVersion one higher.
// A column added to a table is the same: the column here, a step on each side.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace pbx::chain {

enum class ColumnType {
  kText,     // TEXT at the site and at the centre
  kInteger,  // INTEGER at the site, BIGINT at the centre
};
std::string_view SqliteType(ColumnType type);
std::string_view PostgresType(ColumnType type);

struct Column {
  std::string_view name;
  ColumnType type;
  // NOT NULL at the site: a row without it is no row of that table. The centre
  // may hold it as nullable (its rows of older sites), never the other way round.
  bool notNull;
  // Changes at the site after the row was written (a request's state): no part
  // of what tells a row sent again from another row under the same key.
  bool changes = false;
};

struct Table {
  std::string_view name;
  // The site's columns after the key, without copies, in the site's order.
  std::span<const Column> columns;
  std::string_view writtenAt;  // says when a row was written: the outbox's history order
  bool copies = false;         // a record: copies INTEGER NOT NULL DEFAULT 1, last
  bool charge = false;         // call_records: its charge (call_charges) rides in the row
};

// Every site table's key: INTEGER PRIMARY KEY, sent as the payload's "id" and
// kept at the centre as site_row_id.
inline constexpr std::string_view kRowKey = "id";
// The copies column of a record table; at the centre BIGINT NOT NULL.
inline constexpr std::string_view kCopiesColumn = "copies";

namespace columns {
using enum ColumnType;
inline constexpr bool kNotNull = true;
inline constexpr bool kNullable = false;
inline constexpr bool kChanges = true;
inline constexpr Column kCallRecords[] = {
    {"received_at", kText, kNotNull},  {"call_date", kText, kNullable},
    {"start", kText, kNullable},       {"duration_s", kInteger, kNullable},
    {"extension", kText, kNotNull},    {"meter_pulses", kInteger, kNotNull},
    {"called_number", kText, kNotNull}};
inline constexpr Column kWakeups[] = {
    {"received_at", kText, kNotNull}, {"kind", kText, kNotNull},
    {"first_time", kText, kNullable}, {"second_time", kText, kNullable},
    {"extension", kText, kNotNull},   {"third_time", kText, kNullable},
    {"event_code", kText, kNotNull}};
inline constexpr Column kRoomStatus[] = {
    {"received_at", kText, kNotNull}, {"kind", kText, kNotNull},      {"at", kText, kNullable},
    {"at2", kText, kNullable},        {"extension", kText, kNotNull}, {"status1", kText, kNotNull},
    {"status2", kText, kNotNull}};
inline constexpr Column kAlarmAcks[] = {{"received_at", kText, kNotNull},
                                        {"kind", kText, kNotNull},
                                        {"at", kText, kNullable},
                                        {"at2", kText, kNullable},
                                        {"extension", kText, kNotNull}};
inline constexpr Column kAlarms[] = {
    {"received_at", kText, kNotNull}, {"kind", kText, kNotNull},
    {"now", kText, kNullable},        {"at", kText, kNullable},
    {"extension", kText, kNotNull},   {"event_code", kText, kNotNull}};
inline constexpr Column kClassReports[] = {{"received_at", kText, kNotNull},
                                           {"kind", kText, kNotNull},
                                           {"now", kText, kNullable},
                                           {"extension", kText, kNotNull},
                                           {"class_text", kText, kNotNull}};
inline constexpr Column kEvents[] = {{"received_at", kText, kNotNull},
                                     {"source", kText, kNotNull},
                                     {"extension", kText, kNotNull},
                                     {"at", kText, kNullable},
                                     {"event_code", kText, kNotNull}};
inline constexpr Column kLinkStates[] = {{"at", kText, kNotNull}, {"failing", kInteger, kNotNull}};
inline constexpr Column kRequests[] = {{"code", kText, kNotNull},
                                       {"extension", kText, kNotNull},
                                       {"class_value", kText, kNullable},
                                       {"wakeup_date", kText, kNullable},
                                       {"wakeup_time", kText, kNullable},
                                       {"state", kText, kNotNull, kChanges},
                                       {"retries", kInteger, kNotNull, kChanges},
                                       {"result_code", kText, kNullable, kChanges},
                                       {"queued_at", kText, kNotNull},
                                       {"sent_at", kText, kNullable, kChanges},
                                       {"finished_at", kText, kNullable, kChanges},
                                       {"central_id", kText, kNullable}};
inline constexpr Column kCommandResults[] = {{"request_id", kInteger, kNullable},
                                             {"central_id", kText, kNullable},
                                             {"state", kText, kNotNull},
                                             {"result_code", kText, kNullable},
                                             {"at", kText, kNotNull},
                                             {"reason", kText, kNullable}};
// An alarm seen to at the front desk: by whom and when (the site's local time).
inline constexpr Column kDeskAlarmAcks[] = {
    {"extension", kText, kNotNull}, {"acked_by", kText, kNotNull}, {"acked_at", kText, kNotNull}};
// A call record's charge: the site's call_charges (key call_id), the object
// "charge" in the row (null when no tariff rated the call); at the centre the
// last columns of call_records, all nullable.
inline constexpr Column kCharge[] = {{"amount_cents", kInteger, kNullable},
                                     {"currency", kText, kNotNull},
                                     {"tariff_version", kText, kNotNull},
                                     {"rule", kText, kNotNull}};
}  // namespace columns

inline constexpr std::string_view kChargeTable = "call_charges";
inline constexpr std::string_view kChargeKey = "call_id";
inline constexpr std::span<const Column> kChargeColumns = columns::kCharge;

inline constexpr bool kCountsCopies = true;  // Table::copies
inline constexpr bool kWithCharge = true;    // Table::charge

// In the order of the site's schema; the outbox's history takes a table's rows
// in this order where two were written at the same time.
inline constexpr auto kForwardedTables = std::to_array<Table>({
    {"call_records", columns::kCallRecords, "received_at", kCountsCopies, kWithCharge},
    {"wakeups", columns::kWakeups, "received_at", kCountsCopies},
    {"room_status", columns::kRoomStatus, "received_at", kCountsCopies},
    {"alarm_acks", columns::kAlarmAcks, "received_at", kCountsCopies},
    {"alarms", columns::kAlarms, "received_at", kCountsCopies},
    {"class_reports", columns::kClassReports, "received_at", kCountsCopies},
    {"events", columns::kEvents, "received_at", kCountsCopies},
    {"link_states", columns::kLinkStates, "at"},
    {"requests", columns::kRequests, "queued_at"},
    {"command_results", columns::kCommandResults, "at"},
    {"desk_alarm_acks", columns::kDeskAlarmAcks, "acked_at"},
});

// nullptr when the site forwards no table of that name.
const Table* FindForwardedTable(std::string_view name);
bool IsForwardedTable(std::string_view table);

// The centre's own columns of every forwarded table, before the site's (copies
// after them, then the charge's, then site_committed_at and central_at):
// PostgreSQL types, NOT NULL.
struct CentreColumn {
  std::string_view name;
  std::string_view type;
  bool notNull;
};
inline constexpr CentreColumn kCentreKeyColumns[] = {
    {"key", "text", true},  {"version", "integer", true},    {"database_id", "text", false},
    {"site", "text", true}, {"site_row_id", "bigint", true}, {"seq", "bigint", false}};
inline constexpr CentreColumn kCentreTimeColumns[] = {
    {"site_committed_at", "timestamp with time zone", false},
    {"central_at", "timestamp with time zone", true}};

}  // namespace pbx::chain
