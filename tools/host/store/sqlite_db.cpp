// SPDX-License-Identifier: Apache-2.0
#include "host/store/sqlite_db.h"

#include <sqlite3.h>

namespace pbx::host {

namespace {

// Another process (a queuing command, a report) may hold the write lock for a
// moment; wait for it rather than fail.
constexpr int kBusyTimeoutMs = 5000;

// SQLite's own words; the operator has no use for the name of the call that failed.
std::string Message(sqlite3* db) {
  // A failed open can leave no handle at all when memory runs out, hence the fallback text instead
  // of a call on null.
  return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

// The low byte of an extended code is its primary code: 1034 (SQLITE_IOERR_FSYNC) & 0xFF gives 10
// (SQLITE_IOERR), which is what SqliteError::code() promises.
int Code(sqlite3* db) {
  return db != nullptr ? (sqlite3_extended_errcode(db) & 0xFF) : SQLITE_NOMEM;
}

}  // namespace

Database::Database(const std::string& path, bool create) {
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use one
  // Database at the same time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails: the message and code are read
    // from it first, then it is closed.
    const std::string message = "cannot open the database " + path + ": " + Message(db_);
    const int code = Code(db_);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(message, code);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db_, 1);
}

Database::~Database() {
  // Closing is refused while prepared statements exist, so these go first; the same holds for a
  // Statement, which must not outlive its Database. A slot still null is harmless to finalize.
  for (sqlite3_stmt* statement : control_)
    sqlite3_finalize(statement);
  sqlite3_close(db_);
}

void Database::Run(Control which) {
  static constexpr const char* kText[] = {"BEGIN IMMEDIATE", "COMMIT",
                                          "ROLLBACK",        "SAVEPOINT nested",
                                          "RELEASE nested",  "ROLLBACK TO nested"};
  const auto index = static_cast<std::size_t>(which);
  sqlite3_stmt*& statement = control_[index];
  // Prepared on first use and kept in its slot; a failed prepare leaves the slot null, so the next
  // call tries again.
  if (statement == nullptr &&
      sqlite3_prepare_v2(db_, kText[index], -1, &statement, nullptr) != SQLITE_OK) {
    throw SqliteError(Message(db_), Code(db_));
  }
  const int rc = sqlite3_step(statement);
  // Reset even after a failure, so that the kept statement can be stepped again next time.
  sqlite3_reset(statement);
  if (rc != SQLITE_DONE) throw SqliteError(Message(db_), Code(db_));
}

void Database::LeaveCheckpoints(std::atomic<int>& walFrames, int backstop) {
  // The hook gets the address of this member and stores through walFrames, so the atomic must live
  // as long as the connection commits.
  walWatch_ = {&walFrames, backstop};
  // SQLite's automatic checkpoint is itself a WAL hook; setting this one replaces it.
  sqlite3_wal_hook(
      db_,
      [](void* watch, sqlite3* db, const char* name, int frames) {
        const auto* w = static_cast<const WalWatch*>(watch);
        w->frames->store(frames);
        if (frames >= w->backstop)
          sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        // An error returned here would make the committing statement report failure although its
        // commit stands, so the checkpoint's own result is ignored.
        return SQLITE_OK;
      },
      &walWatch_);
}

int Database::Checkpoint() {
  int frames = 0;
  int copied = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  // BUSY means another connection is in the way; the frames wait for a later call. The count
  // returned is the WAL's whole length, copied frames included.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) throw SqliteError(Message(db_), Code(db_));
  return frames;
}

// Prepares and steps each statement of the text in turn: fixed texts only (the
// schema, pragmas, transaction control), so there is nothing to bind.
void Database::Exec(const char* sql) {
  const char* next = sql;
  // The tail left by one prepare is the start of the next. A failure part-way leaves the earlier
  // statements done, unless the caller holds a transaction.
  while (next != nullptr && *next != '\0') {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, next, -1, &stmt, &tail) != SQLITE_OK) {
      throw SqliteError(Message(db_), Code(db_));
    }
    int rc = SQLITE_DONE;
    // Blank text or a comment compiles to no statement: nothing is stepped.
    if (stmt != nullptr) {
      do {
        rc = sqlite3_step(stmt);
      } while (rc == SQLITE_ROW);
      const std::string message = rc != SQLITE_DONE ? Message(db_) : std::string();
      const int code = Code(db_);
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) throw SqliteError(message, code);
    }
    next = tail;
  }
}

std::int64_t Database::LastInsertId() const {
  return sqlite3_last_insert_rowid(db_);
}

int Database::Changes() const {
  // Counts the last INSERT, UPDATE or DELETE itself; rows its triggers changed are not included.
  return sqlite3_changes(db_);
}

bool Database::ReadOnly() const {
  return sqlite3_db_readonly(db_, "main") == 1;
}

Statement::Statement(Database& db, const char* sql) : db_(db) {
  // SQLite compiles the first statement of the text and this constructor drops the tail, so one
  // Statement holds one SQL statement.
  Check(sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr));
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

void Statement::Check(int rc) {
  if (rc != SQLITE_OK) throw SqliteError(Message(db_.handle()), Code(db_.handle()));
}

Statement& Statement::Bind(int index, std::int64_t value) {
  Check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  // TRANSIENT makes SQLite copy the text, so a temporary string may be bound. Binding a statement
  // that was stepped and not reset fails, and Check throws.
  Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::Bind(int index, const std::optional<std::string>& text) {
  return text ? Bind(index, std::string_view(*text)) : BindNull(index);
}

Statement& Statement::Bind(int index, const std::optional<std::int64_t>& value) {
  return value ? Bind(index, *value) : BindNull(index);
}

Statement& Statement::BindNull(int index) {
  Check(sqlite3_bind_null(stmt_, index));
  return *this;
}

bool Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Message and code are taken before the reset; after it the statement can be run again, with its
  // bindings still in place.
  const std::string message = Message(db_.handle());
  const int code = Code(db_.handle());
  sqlite3_reset(stmt_);
  throw SqliteError(message, code);
}

void Statement::Run() {
  while (Step()) {
  }
  Reset();
}

void Statement::Reset() {
  // SQLite's reset keeps the bindings, so they are cleared too: a parameter not bound again is
  // NULL rather than the last run's value.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

bool Statement::IsInteger(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER;
}

std::int64_t Statement::Int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::Text(int column) const {
  // The text is fetched before its length, since the fetch may convert the value and the length
  // must be that of the converted text. Embedded zero bytes survive.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::OptionalText(int column) const {
  // The type is asked before the value is read: after a conversion SQLite no longer defines it.
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

std::optional<std::int64_t> Statement::OptionalInt(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Int(column);
}

int Statement::ColumnCount() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

Transaction::Transaction(Database& db) : db_(db) {
  db_.Run(Database::Control::kBegin);
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    db_.Run(Database::Control::kRollback);
  } catch (const SqliteError&) {
    // The connection rolled back already (a failed COMMIT, a closed handle).
  }
}

void Transaction::Commit() {
  db_.Run(Database::Control::kCommit);
  // Reached only when COMMIT succeeded; after a failed one the destructor still tries to roll
  // back.
  done_ = true;
}

}  // namespace pbx::host
