// SPDX-License-Identifier: Apache-2.0
// A thin layer over libpq: a connection, a result that frees itself, and
// statements that always take their values as parameters (never pasted into the
// SQL text).
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/result.h"

namespace pbx::hub {

// A failed statement: the server's message and its SQLSTATE ("" when the
// connection itself failed).
class PgError : public std::runtime_error {
 public:
  PgError(const std::string& message, std::string sqlState, bool connectionLost)
      : std::runtime_error(message),
        sqlState_(std::move(sqlState)),
        connectionLost_(connectionLost) {}
  const std::string& sqlState() const { return sqlState_; }
  // The connection is gone (the server stopped or restarted, the network): the
  // statement may succeed on a new connection.
  bool connectionLost() const { return connectionLost_; }
  // The data of the statement cannot be stored (class 22 data exception, 23
  // integrity, 54 a limit such as an index entry's size): trying again would fail
  // again.
  bool dataError() const {
    return sqlState_.starts_with("22") || sqlState_.starts_with("23") ||
           sqlState_.starts_with("54");
  }

 private:
  std::string sqlState_;
  bool connectionLost_;
};

// A parameter: a text or SQL NULL.
using Param = std::optional<std::string>;

class PgResult {
 public:
  explicit PgResult(PGresult* result) : result_(result, &PQclear) {}
  int rows() const { return PQntuples(result_.get()); }
  int columns() const { return PQnfields(result_.get()); }
  bool null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  std::string text(int row, int column) const { return PQgetvalue(result_.get(), row, column); }
  std::optional<std::string> optional(int row, int column) const {
    if (null(row, column)) return std::nullopt;
    return text(row, column);
  }
  std::string columnName(int column) const { return PQfname(result_.get(), column); }
  ExecStatusType status() const { return PQresultStatus(result_.get()); }
  const PGresult* get() const { return result_.get(); }

 private:
  std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

class PgConnection {
 public:
  // Throws PgError when the server cannot be reached or refuses the login.
  explicit PgConnection(const std::string& conninfo);
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // A statement with $1... parameters; throws PgError when it fails.
  PgResult Exec(const std::string& sql, const std::vector<Param>& params = {});
  // Several statements without parameters (a migration step); throws PgError.
  void ExecScript(const std::string& sql);
  bool ok() const { return PQstatus(conn_.get()) == CONNECTION_OK; }
  PGconn* raw() { return conn_.get(); }

 private:
  void Check(const PgResult& result);

  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

// Whether a libpq connection string (keywords or a postgres:// URI) holds a
// password; refused, with the reason, when libpq cannot read it.
common::Result<bool> ConninfoHasPassword(const std::string& conninfo);

}  // namespace pbx::hub
