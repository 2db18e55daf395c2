// SPDX-License-Identifier: Apache-2.0
// site adopt: which database a site is, after a reinstall or a restore.
#include <memory>

#include "cli_options.h"
#include "exit_codes.h"
#include "store.h"
#include "subcommands.h"

namespace pbx::hub {

namespace {

int Adopt(const Database& db, const std::string& site, const std::string& database,
          CliEnvironment& env) {
  PgConnection connection(db.conninfo);
  if (const int refused = CheckSchema(connection, env); refused != exitcode::kOk) return refused;
  const Adoption adoption = AdoptDatabase(connection, site, database);
  if (!adoption.heard) {
    env.err << "pbxhub: the centre has never heard the database " << database << " under site "
            << site << "; `pbxhub sites` names the one the site's pbxhost sends\n";
    return exitcode::kDataError;
  }
  if (adoption.before == database) {
    env.err << "pbxhub: site " << site << ": database " << database
            << " is its current one already\n";
    return exitcode::kOk;
  }
  env.err << "pbxhub: site " << site << ": database " << database << " is its current one now"
          << (adoption.before ? " (it was " + *adoption.before + ", whose rows stay)" : "")
          << "; its rows held back are stored as its pbxhost sends them (a running pbxhub tells "
             "it to send them now)\n";
  return exitcode::kOk;
}

struct AdoptOptions {
  std::string site;
  std::string database;
};

}  // namespace

void AddSiteCommand(CLI::App& app, HubCli& cli, Subcommands& subcommands) {
  CLI::App* site = app.add_subcommand("site", "decide which database a site is");
  site->require_subcommand(1);
  CLI::App* adopt = site->add_subcommand(
      "adopt",
      "make DATABASE-ID the site's database (a reinstall, a restore): its rows are "
      "stored beside the old one's");
  const auto o = std::make_shared<AdoptOptions>();
  AddDb(adopt, cli.db);
  adopt->add_option("NAME", o->site, "the site's name")->required()->check(kSite);
  adopt->add_option("DATABASE-ID", o->database, "the database's id, as `pbxhub sites` shows it")
      ->required()
      ->check(kDatabaseId);
  subcommands.push_back(
      {adopt, [&cli, o] { return Adopt(cli.db, o->site, o->database, cli.env); }});
}

}  // namespace pbx::hub
