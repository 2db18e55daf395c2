// SPDX-License-Identifier: Apache-2.0
// calls, sites, commands: what the centre holds, printed.
#include <memory>

#include "cli_options.h"
#include "common/cli_choice.h"
#include "exit_codes.h"
#include "host/checks.h"
#include "reports.h"
#include "schema.h"
#include "subcommands.h"

namespace pbx::hub {

namespace {

const common::Choices<Format> kFormats = {
    {"table", Format::kTable}, {"csv", Format::kCsv}, {"json", Format::kJson}};

struct ReportOptions {
  Format format = Format::kTable;
  std::string since;
  std::string until;
  std::string extension;
  std::string site;
};

std::optional<std::string> Given(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// The rows of query, once the database has the hub's schema.
int Print(const HubCli& cli, Format format, const std::function<PgResult(PgConnection&)>& query) {
  PgConnection connection(cli.db.conninfo);
  if (SchemaVersionOf(connection) == 0) {
    cli.env.err << "pbxhub: the database has no pbxhub schema; run `pbxhub migrate` first\n";
    return exitcode::kConfig;
  }
  PrintRows(cli.env.out, query(connection), format);
  return exitcode::kOk;
}

}  // namespace

void AddReportCommands(CLI::App& app, HubCli& cli, Subcommands& subcommands) {
  const auto o = std::make_shared<ReportOptions>();
  CLI::App* calls = app.add_subcommand("calls", "print the call records of every site");
  AddDb(calls, cli.db);
  calls->add_option("--site", o->site, "only this site's calls")->check(kSite);
  host::AddCallFilterOptions(calls, o->since, o->until, o->extension);
  common::AddChoice(calls, "--format", o->format, kFormats, "output format");
  subcommands.push_back({calls, [&cli, o] {
                           return Print(cli, o->format, [&o](PgConnection& db) {
                             return QueryCalls(db,
                                               {Given(o->site), host::SinceBound(o->since),
                                                host::UntilBound(o->until), Given(o->extension)});
                           });
                         }});

  CLI::App* sites = app.add_subcommand("sites", "print the sites, their presence and link");
  AddDb(sites, cli.db);
  common::AddChoice(sites, "--format", o->format, kFormats, "output format");
  subcommands.push_back({sites, [&cli, o] { return Print(cli, o->format, QuerySites); }});

  CLI::App* commands = app.add_subcommand("commands", "print the centre's commands and states");
  AddDb(commands, cli.db);
  commands->add_option("--site", o->site, "only this site's commands")->check(kSite);
  common::AddChoice(commands, "--format", o->format, kFormats, "output format");
  subcommands.push_back({commands, [&cli, o] {
                           return Print(cli, o->format, [&o](PgConnection& db) {
                             return QueryCommands(db, Given(o->site));
                           });
                         }});
}

}  // namespace pbx::hub
