// SPDX-License-Identifier: Apache-2.0
// The subcommands of pbxhub: each file adds its own to the program's CLI::App and
// hands back what runs it once the command line is parsed.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "cli.h"
#include "pg.h"

namespace pbx::hub {

// The database's connection string: --db, else PBXHUB_DB, else libpq's own
// defaults (PGHOST, PGDATABASE, ...). Its password never comes on the command
// line, where every user of the machine can read it: PGPASSWORD or PGPASSFILE.
struct Database {
  std::string conninfo;

  // The reason to refuse it, empty when it is usable.
  std::string Problem() const;
};

struct HubCli {
  Database db;
  CliEnvironment& env;
};

// A subcommand: its parsed App and what runs it; the result is an exit code.
struct Subcommand {
  const CLI::App* app;
  std::function<int()> run;
};
using Subcommands = std::vector<Subcommand>;

void AddDb(CLI::App* app, Database& db);

// kOk when the database is at this pbxhub's schema, else the exit code (said).
int CheckSchema(PgConnection& connection, CliEnvironment& env);

// The files of the hub's command line, in the order --help lists them.
void AddRunCommands(CLI::App& app, HubCli& cli, Subcommands& subcommands);  // run, migrate
void AddQueueCommands(CLI::App& app, HubCli& cli, Subcommands& subcommands);
void AddReportCommands(CLI::App& app, HubCli& cli, Subcommands& subcommands);
void AddSiteCommand(CLI::App& app, HubCli& cli, Subcommands& subcommands);

}  // namespace pbx::hub
