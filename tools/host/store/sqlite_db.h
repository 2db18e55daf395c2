// SPDX-License-Identifier: Apache-2.0
// A thin owner of SQLite's C handles: a connection, prepared statements and
// transactions. Every statement is prepared and its values bound, never pasted
// into the text. Failures throw SqliteError with SQLite's own message; callers on
// the driver's thread catch them before they could reach the driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace pbx::host {

class SqliteError : public std::runtime_error {
 public:
  explicit SqliteError(const std::string& what, int code = 0)
      : std::runtime_error(what), code_(code) {}
  // SQLite's primary result code (SQLITE_FULL, SQLITE_READONLY, ...); 0 when none.
  int code() const { return code_; }

 private:
  int code_;
};

class Database {
 public:
  // Opens the file, creating it when create is true; ":memory:" gives a private
  // in-memory database.
  explicit Database(const std::string& path, bool create = true);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs statements without parameters (schema, pragmas).
  void Exec(const char* sql);
  // The transaction statements, each prepared once: a record's transaction runs
  // them on the driver's thread, where parsing them every time shows.
  enum class Control { kBegin, kCommit, kRollback };
  void Run(Control statement);
  std::int64_t LastInsertId() const;
  int Changes() const;
  // True when the connection could open the file for reading only.
  bool ReadOnly() const;
  // This connection leaves the WAL's checkpoints to another (one that does not
  // hold up a record's ACK): after each commit it only notes the WAL's length in
  // frames, and checkpoints itself only beyond `backstop` frames, so that the WAL
  // cannot grow without bound when nobody else does.
  void LeaveCheckpoints(std::atomic<int>& walFrames, int backstop);
  // A passive checkpoint (it never waits for a writer); the frames in the WAL.
  int Checkpoint();
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  struct WalWatch {
    std::atomic<int>* frames;
    int backstop;
  };
  WalWatch walWatch_{nullptr, 0};
  sqlite3_stmt* control_[3] = {};
};

// A prepared statement. Bind indexes count from 1, column indexes from 0, as in
// SQLite. Step returns true while a row is there; Reset makes it ready again.
class Statement {
 public:
  Statement(Database& db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, const std::string& text) {
    return Bind(index, std::string_view(text));
  }
  Statement& Bind(int index, const std::optional<std::string>& text);  // nullopt: NULL
  Statement& Bind(int index, const std::optional<std::int64_t>& value);
  Statement& BindNull(int index);
  // Binds the values to the parameters 1, 2, ... in order.
  template <typename... Values>
  Statement& BindAll(const Values&... values) {
    int index = 0;
    (Bind(++index, values), ...);
    return *this;
  }

  bool Step();
  // Runs a statement that returns no rows, then resets it.
  void Run();
  void Reset();

  bool IsNull(int column) const;
  bool IsInteger(int column) const;
  std::int64_t Int(int column) const;
  std::string Text(int column) const;  // "" for NULL
  std::optional<std::string> OptionalText(int column) const;
  std::optional<std::int64_t> OptionalInt(int column) const;
  int ColumnCount() const;
  std::string ColumnName(int column) const;

 private:
  void Check(int rc);

  Database& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE on construction, ROLLBACK unless Commit was called: a failure
// half-way leaves nothing written. IMMEDIATE takes the write lock at once, so two
// processes (the running link and a queuing command) never deadlock on upgrade.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace pbx::host
