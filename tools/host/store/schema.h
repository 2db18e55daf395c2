// SPDX-License-Identifier: Apache-2.0
// The host database's schema: the steps that bring a file of any earlier version
// to this one (PRAGMA user_version holds the version a file has reached), and the
// outbox's triggers, which are there only while the site forwards to a centre.
#pragma once

#include <string>

#include "chain/tables.h"
#include "host/store/sqlite_db.h"

namespace pbx::host {

inline constexpr int kSchemaVersion = 7;

int SchemaVersion(Database& db);

// Runs the steps from the file's version up to `to` in one transaction, checking
// the foreign keys at the end. Throws SqliteError when the file is newer than this
// program. The connection must have foreign keys off: a step may rebuild a table.
void Upgrade(Database& db, int to = kSchemaVersion);

// The forwarded tables as the chain declares them (chain/tables.h): name,
// columns, the column that says when a row was written (the backfill goes in
// that order), and whether it counts copies the exchange sent again.
using ForwardedTable = chain::Table;
using chain::kForwardedTables;

// "SELECT id, <its columns>, copies FROM <table> WHERE id = ?": a forwarded row
// as the centre reads it, every declared column and no other.
std::string RowSelect(const ForwardedTable& table);
// A call record's charge by its call's id.
std::string ChargeSelect();

// True while the outbox's triggers are there: every new row gets an entry.
bool OutboxKept(Database& db);
// Forwarding turned on: the triggers are made and every row already stored gets
// an entry, in the order the rows came (nothing is done when they are there).
// Turned off: the triggers go and the outbox is emptied; turning it on again
// forwards the history again, which the centre stores once by key. In the
// caller's transaction.
void KeepOutbox(Database& db, bool keep);

}  // namespace pbx::host
