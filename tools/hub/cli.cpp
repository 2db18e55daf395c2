// SPDX-License-Identifier: Apache-2.0
#include "cli.h"

#include <cstdlib>

#include "common/cli_parse.h"
#include "exit_codes.h"
#include "pbxdriver/pbxdriver_version.h"
#include "schema.h"
#include "subcommands.h"

namespace pbx::hub {

namespace {

int RunChosen(const Subcommands& subcommands, CliEnvironment& env) {
  try {
    for (const Subcommand& subcommand : subcommands) {
      if (*subcommand.app) return subcommand.run();
    }
    return exitcode::kOk;
  } catch (const PgError& e) {
    env.err << "pbxhub: " << e.what() << '\n';
    return e.connectionLost() ? exitcode::kUnavailable : exitcode::kFailure;
  } catch (const std::exception& e) {
    env.err << "pbxhub: " << e.what() << '\n';
    return exitcode::kFailure;
  }
}

}  // namespace

std::string Database::Problem() const {
  const auto has = ConninfoHasPassword(conninfo);
  if (!has) return has.problem();
  if (*has)
    return "the database's connection string holds a password; give it in PGPASSWORD or a "
           "password file (PGPASSFILE, ~/.pgpass) instead";
  return {};
}

void AddDb(CLI::App* app, Database& db) {
  app->add_option("--db", db.conninfo,
                  "PostgreSQL connection string (keywords or postgres:// URI, no password; "
                  "default: $PBXHUB_DB, else libpq's defaults)");
}

int CheckSchema(PgConnection& connection, CliEnvironment& env) {
  if (const int version = SchemaVersionOf(connection); version != kSchemaVersion) {
    env.err << "pbxhub: the database is at schema version " << version << ", not " << kSchemaVersion
            << "; run `pbxhub migrate` (or the matching pbxhub)\n";
    return exitcode::kConfig;
  }
  return exitcode::kOk;
}

int Main(int argc, const char* const* argv, CliEnvironment& env) {
  CLI::App app(
      "pbxhub: the centre of many hotels: the sites' records into PostgreSQL, the "
      "centre's commands to the sites",
      "pbxhub");
  app.set_version_flag("--version", "pbxhub " PBXDRIVER_VERSION_STRING);
  app.footer(exitcode::kHelpText);
  app.require_subcommand(0, 1);
  HubCli cli{{}, env};
  if (const char* fromEnv = std::getenv("PBXHUB_DB"); fromEnv != nullptr) cli.db.conninfo = fromEnv;
  Subcommands subcommands;
  AddRunCommands(app, cli, subcommands);
  AddQueueCommands(app, cli, subcommands);
  AddReportCommands(app, cli, subcommands);
  AddSiteCommand(app, cli, subcommands);
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
    sub->footer(exitcode::kHelpText);
  if (const std::optional<int> ended = common::ParseCommandLine(app, argc, argv, env.out, env.err))
    return *ended;
  if (app.get_subcommands().empty()) {
    env.err << "pbxhub: a subcommand is required: run, migrate, wakeup, cancel-wakeup, class, "
               "close, clear-meter, calls, sites, commands or site adopt\nRun with --help for "
               "more information.\n";
    return exitcode::kUsage;
  }
  if (const std::string problem = cli.db.Problem(); !problem.empty()) {
    env.err << "pbxhub: --db: " << problem << '\n';
    return exitcode::kUsage;
  }
  return RunChosen(subcommands, env);
}

}  // namespace pbx::hub
