// SPDX-License-Identifier: Apache-2.0
#include "pg.h"

namespace pbx::hub {
namespace {

// libpq's messages on one line: their line breaks and tabs become one space.
std::string Trimmed(const std::string& text) {
  std::string line;
  for (const char c : text) {
    const bool space = c == '\n' || c == '\t' || c == ' ';
    if (!space)
      line += c;
    else if (!line.empty() && line.back() != ' ')
      line += ' ';
  }
  while (!line.empty() && line.back() == ' ')
    line.pop_back();
  return line;
}

// The connection string given (keywords or a URI) is expanded as dbname; our own
// name and a bounded wait for the server come first, so that the string can
// override them.
PGconn* Connect(const std::string& conninfo) {
  const char* keywords[] = {"application_name", "connect_timeout", "dbname", nullptr};
  const char* values[] = {"pbxhub", "10", conninfo.c_str(), nullptr};
  return PQconnectdbParams(keywords, values, 1);
}

}  // namespace

PgConnection::PgConnection(const std::string& conninfo) : conn_(Connect(conninfo), &PQfinish) {
  if (!conn_) throw PgError("out of memory for a database connection", "", true);
  if (PQstatus(conn_.get()) != CONNECTION_OK)
    throw PgError(Trimmed(PQerrorMessage(conn_.get())), "", true);
  // The payloads are UTF-8 and their texts are stored as they came.
  PQsetClientEncoding(conn_.get(), "UTF8");
  // The server's notices ("already exists, skipping") are not for the operator.
  PQsetNoticeProcessor(
      conn_.get(), [](void*, const char*) {}, nullptr);
}

void PgConnection::ExecScript(const std::string& sql) {
  const PgResult result(PQexec(conn_.get(), sql.c_str()));
  Check(result);
}

PgResult PgConnection::Exec(const std::string& sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params)
    values.push_back(p ? p->c_str() : nullptr);
  PgResult result(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0));
  Check(result);
  return result;
}

void PgConnection::Check(const PgResult& result) {
  const ExecStatusType status = result.status();
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
  const char* state =
      result.get() == nullptr ? nullptr : PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
  const bool lost = PQstatus(conn_.get()) != CONNECTION_OK;
  std::string message =
      result.get() == nullptr ? PQerrorMessage(conn_.get()) : PQresultErrorMessage(result.get());
  throw PgError(Trimmed(message), state == nullptr ? "" : state, lost);
}

common::Result<bool> ConninfoHasPassword(const std::string& conninfo) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (options == nullptr) {
    common::Refused refused{message == nullptr
                                ? "the connection string cannot be read"
                                : "the connection string cannot be read: " + Trimmed(message)};
    PQfreemem(message);
    return refused;
  }
  bool has = false;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string(o->keyword) == "password" && o->val != nullptr && *o->val != '\0') has = true;
  }
  PQconninfoFree(options);
  return has;
}

}  // namespace pbx::hub
