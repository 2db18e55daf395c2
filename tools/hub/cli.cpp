// SPDX-License-Identifier: Apache-2.0
#include "cli.h"

#include <CLI/CLI.hpp>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "chain/mqtt_client.h"
#include "chain/names.h"
#include "common/cli_choice.h"
#include "common/signal_watch.h"
#include "exit_codes.h"
#include "host/checks.h"
#include "hub.h"
#include "pbxdriver/pbxdriver.h"
#include "pbxdriver/pbxdriver_version.h"
#include "reports.h"
#include "schema.h"
#include "store.h"

namespace pbx::hub {
namespace {

using common::AddChoice;
using common::Choices;

const CLI::Validator kExtension([](std::string& text) { return host::ExtensionProblem(text); },
                                "EXT", "extension");
const CLI::Validator kClock([](std::string& text) { return host::ClockProblem(text); }, "HH:MM",
                            "clock");
const CLI::Validator kDate([](std::string& text) { return host::DateProblem(text); }, "YYYY-MM-DD",
                           "date");
const CLI::Validator kSince([](std::string& text) { return host::SinceProblem(text); },
                            "DATE[THH:MM[:SS]]", "since");
const CLI::Validator kClassDigit([](std::string& text) { return host::ClassProblem(text); }, "N",
                                 "class");
const CLI::Validator kSite(
    [](std::string& text) -> std::string {
      return chain::ValidSiteName(text)
                 ? ""
                 : "not a site name: '" + text + "' (1 to 64 of A-Z a-z 0-9 _ -, not hub)";
    },
    "SITE", "site");
const CLI::Validator kDatabaseId(
    [](std::string& text) -> std::string {
      return chain::ValidDatabaseId(text)
                 ? ""
                 : "not a database id: '" + text + "' (8-4-4-4-12 lower-case hexadecimal)";
    },
    "ID", "database id");

const Choices<Format> kFormats = {
    {"table", Format::kTable}, {"csv", Format::kCsv}, {"json", Format::kJson}};

// The database's connection string: --db, else PBXHUB_DB, else libpq's own
// defaults (PGHOST, PGDATABASE, ...). Its password never comes on the command
// line, where every user of the machine can read it: PGPASSWORD or PGPASSFILE.
struct Database {
  std::string conninfo;

  // The reason to refuse it, empty when it is usable.
  std::string Problem() const {
    std::string error;
    const auto has = ConninfoHasPassword(conninfo, &error);
    if (!has) return error;
    if (*has)
      return "the database's connection string holds a password; give it in PGPASSWORD or a "
             "password file (PGPASSFILE, ~/.pgpass) instead";
    return {};
  }
};

void AddDb(CLI::App* app, Database& db) {
  app->add_option("--db", db.conninfo,
                  "PostgreSQL connection string (keywords or postgres:// URI, no password; "
                  "default: $PBXHUB_DB, else libpq's defaults)");
}

// The messages of a running hub, one line each whatever thread writes them.
class Log {
 public:
  explicit Log(std::ostream& err) : err_(err) {}
  void operator()(const std::string& line) {
    std::lock_guard lock(mutex_);
    err_ << line << '\n' << std::flush;
  }

 private:
  std::ostream& err_;
  std::mutex mutex_;
};

struct RunSettings {
  std::string broker;
  std::string clientId = "pbxhub";
  std::string user;
  std::string passwordFile;
  std::string ca;
  std::string cert;
  std::string key;
  int batch = 500;
  int commandTimeout = 30;
};

int Run(const RunSettings& s, const Database& db, CliEnvironment& env) {
  HubOptions options;
  std::string error;
  const auto url = chain::ParseBrokerUrl(s.broker, &error);
  if (!url) {
    env.err << "pbxhub: --broker: " << error << '\n';
    return exitcode::kUsage;
  }
  if (!url->tls && (!s.ca.empty() || !s.cert.empty() || !s.key.empty())) {
    env.err << "pbxhub: --broker-ca, --broker-cert and --broker-key need an mqtts:// broker\n";
    return exitcode::kUsage;
  }
  if (s.cert.empty() != s.key.empty()) {
    env.err << "pbxhub: --broker-cert and --broker-key go together\n";
    return exitcode::kUsage;
  }
  options.broker.url = *url;
  options.broker.clientId = s.clientId;
  options.broker.caFile = s.ca;
  options.broker.certFile = s.cert;
  options.broker.keyFile = s.key;
  if (!s.user.empty()) options.broker.user = s.user;
  options.broker.password = chain::ReadSecret(s.passwordFile, "PBXHUB_BROKER_PASSWORD", &error);
  if (!error.empty()) {
    env.err << "pbxhub: " << error << '\n';
    return exitcode::kConfig;
  }
  if (options.broker.password && !options.broker.user) {
    env.err << "pbxhub: a broker password needs --broker-user\n";
    return exitcode::kUsage;
  }
  options.conninfo = db.conninfo;
  options.batch = static_cast<std::size_t>(s.batch);
  options.commandTimeout = std::chrono::seconds(s.commandTimeout);

  // The schema first: a database that cannot be reached or is newer stops here.
  try {
    PgConnection connection(db.conninfo);
    const MigrateResult migrated = Migrate(connection);
    if (!migrated.refusal.empty()) {
      env.err << "pbxhub: " << migrated.refusal << '\n';
      return exitcode::kConfig;
    }
    if (migrated.from != migrated.to)
      env.err << "pbxhub: database schema " << migrated.from << " -> " << migrated.to << '\n';
  } catch (const PgError& e) {
    env.err << "pbxhub: " << e.what() << '\n';
    return e.connectionLost() ? exitcode::kUnavailable : exitcode::kFailure;
  }

  Log log(env.err);
  const LogLine line = [&log](const std::string& text) { log(text); };
  common::SignalWatch signals;  // before the hub's threads start: they inherit the mask
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::string problem;
  std::thread hub([&] {
    problem = RunHub(options, stop, line);
    done = true;
  });
  line("pbxhub: running (broker " + s.broker + ", client id " + s.clientId + ")");
  while (!done) {
    const int signal = signals.Wait(200);
    if ((signal == SIGINT || signal == SIGTERM) && !stop) {
      line("pbxhub: stopping: the batch in hand is stored and confirmed first");
      stop = true;
    }
  }
  hub.join();
  if (!problem.empty()) {
    env.err << "pbxhub: " << problem << '\n';
    return exitcode::kConfig;
  }
  line("pbxhub: stopped");
  return exitcode::kOk;
}

// 0 when the database is at this pbxhub's schema, else the exit code (said).
int CheckSchema(PgConnection& connection, CliEnvironment& env) {
  if (const int version = SchemaVersionOf(connection); version != kSchemaVersion) {
    env.err << "pbxhub: the database is at schema version " << version << ", not " << kSchemaVersion
            << "; run `pbxhub migrate` (or the matching pbxhub)\n";
    return exitcode::kConfig;
  }
  return exitcode::kOk;
}

int Queue(const Database& db, const Command& command, const std::string& what, bool force,
          CliEnvironment& env) {
  PgConnection connection(db.conninfo);
  if (const int refused = CheckSchema(connection, env); refused != exitcode::kOk) return refused;
  // A site never heard from is most likely a typo: its command would wait for ever.
  if (!force && !SiteKnown(connection, command.site)) {
    env.err << "pbxhub: the centre has never heard from the site " << command.site
            << " (no status, no row); check the name in `pbxhub sites`, or give --force to "
               "queue it for a site still to come (it waits until the site is online)\n";
    return exitcode::kDataError;
  }
  const std::string id = InsertCommand(connection, command);
  env.out << id << '\n';
  env.err << "pbxhub: queued " << what << " for " << command.site
          << " (a running pbxhub publishes it)\n";
  return exitcode::kOk;
}

}  // namespace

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

int Main(int argc, const char* const* argv, CliEnvironment& env) {
  CLI::App app(
      "pbxhub: the centre of many hotels: the sites' records into PostgreSQL, the "
      "centre's commands to the sites",
      "pbxhub");
  app.set_version_flag("--version", "pbxhub " PBXDRIVER_VERSION_STRING);
  app.footer(exitcode::kHelpText);
  app.require_subcommand(0, 1);

  Database db;
  if (const char* fromEnv = std::getenv("PBXHUB_DB"); fromEnv != nullptr) db.conninfo = fromEnv;

  RunSettings run;
  CLI::App* runCommand =
      app.add_subcommand("run", "store what the sites send and publish the commands");
  AddDb(runCommand, db);
  runCommand->add_option("--broker", run.broker, "the broker, mqtt://host[:port] or mqtts://...")
      ->required();
  runCommand->add_option("--client-id", run.clientId, "the hub's MQTT client id (its session)")
      ->capture_default_str();
  runCommand->add_option("--broker-user", run.user, "user name at the broker");
  runCommand->add_option("--broker-password-file", run.passwordFile,
                         "file whose first line is the broker password (else "
                         "$PBXHUB_BROKER_PASSWORD)");
  runCommand->add_option("--broker-ca", run.ca, "CA file of the broker's certificate (mqtts)")
      ->check(CLI::ExistingFile);
  runCommand->add_option("--broker-cert", run.cert, "client certificate for the broker (mqtts)")
      ->check(CLI::ExistingFile);
  runCommand->add_option("--broker-key", run.key, "the key of --broker-cert")
      ->check(CLI::ExistingFile);
  runCommand->add_option("--batch", run.batch, "most messages in one transaction")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  runCommand
      ->add_option("--command-timeout", run.commandTimeout,
                   "seconds before a command not yet accepted is published again")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400));

  CLI::App* migrate = app.add_subcommand("migrate", "bring the database's schema up to date");
  AddDb(migrate, db);
  int migrateTo = kSchemaVersion;
  migrate
      ->add_option("--to", migrateTo,
                   "only up to this version (a test of the next step starts from it)")
      ->capture_default_str()
      ->check(CLI::Range(1, kSchemaVersion));

  std::string site;
  std::string extension;
  std::string clock;
  std::string date;
  std::string classDigit;
  bool force = false;
  const auto addTarget = [&](CLI::App* command) {
    AddDb(command, db);
    command->add_option("--site", site, "the site's name")->required()->check(kSite);
    command->add_option("EXT", extension, "extension")->required()->check(kExtension);
    command->add_flag("--force", force, "queue it even for a site the centre has never heard from");
  };
  CLI::App* wakeup = app.add_subcommand("wakeup", "queue a wake-up call at a site");
  addTarget(wakeup);
  wakeup->add_option("HH:MM", clock, "time of the call")->required()->check(kClock);
  wakeup
      ->add_option("--date", date, "date of the call (default: the next HH:MM by the site's clock)")
      ->check(kDate);
  CLI::App* cancel =
      app.add_subcommand("cancel-wakeup", "queue the cancelling of a wake-up call at a site");
  addTarget(cancel);
  cancel->add_option("--date", date, "date of the call cancelled (default: today at the site)")
      ->check(kDate);
  CLI::App* klass = app.add_subcommand("class", "queue a change of the class of service");
  addTarget(klass);
  klass->add_option("N", classDigit, "class of service, 0 to 9")->required()->check(kClassDigit);
  CLI::App* close = app.add_subcommand("close", "queue the closing of a telephone");
  addTarget(close);
  CLI::App* clear = app.add_subcommand("clear-meter", "queue the clearing of the meter pulses");
  addTarget(clear);

  Format format = Format::kTable;
  std::string since;
  std::string until;
  std::string callsOf;
  std::string siteFilter;
  CLI::App* calls = app.add_subcommand("calls", "print the call records of every site");
  AddDb(calls, db);
  calls->add_option("--site", siteFilter, "only this site's calls")->check(kSite);
  calls->add_option("--since", since, "only calls that started at or after this")->check(kSince);
  calls->add_option("--until", until, "only calls that started at or before this (a date: all day)")
      ->check(kSince);
  calls->add_option("--extension", callsOf, "only the calls of this extension")->check(kExtension);
  AddChoice(calls, "--format", format, kFormats, "output format");
  CLI::App* sites = app.add_subcommand("sites", "print the sites, their presence and link");
  AddDb(sites, db);
  AddChoice(sites, "--format", format, kFormats, "output format");
  CLI::App* commands = app.add_subcommand("commands", "print the centre's commands and states");
  AddDb(commands, db);
  commands->add_option("--site", siteFilter, "only this site's commands")->check(kSite);
  AddChoice(commands, "--format", format, kFormats, "output format");
  CLI::App* siteCommand = app.add_subcommand("site", "decide which database a site is");
  siteCommand->require_subcommand(1);
  CLI::App* adopt = siteCommand->add_subcommand(
      "adopt",
      "make DATABASE-ID the site's database (a reinstall, a restore): its rows are "
      "stored beside the old one's");
  std::string database;
  AddDb(adopt, db);
  adopt->add_option("NAME", site, "the site's name")->required()->check(kSite);
  adopt->add_option("DATABASE-ID", database, "the database's id, as `pbxhub sites` shows it")
      ->required()
      ->check(kDatabaseId);
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
    sub->footer(exitcode::kHelpText);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, env.out, env.err) == 0 ? exitcode::kOk : exitcode::kUsage;
  }
  if (app.get_subcommands().empty()) {
    env.err << "pbxhub: a subcommand is required: run, migrate, wakeup, cancel-wakeup, class, "
               "close, clear-meter, calls, sites, commands or site adopt\nRun with --help for "
               "more information.\n";
    return exitcode::kUsage;
  }
  if (const std::string problem = db.Problem(); !problem.empty()) {
    env.err << "pbxhub: --db: " << problem << '\n';
    return exitcode::kUsage;
  }
  const auto optional = [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  };

  try {
    if (*runCommand) return Run(run, db, env);
    if (*adopt) return Adopt(db, site, database, env);
    if (*migrate) {
      PgConnection connection(db.conninfo);
      const MigrateResult migrated = Migrate(connection, migrateTo);
      if (!migrated.refusal.empty()) {
        env.err << "pbxhub: " << migrated.refusal << '\n';
        return exitcode::kConfig;
      }
      env.out << "schema version " << migrated.to
              << (migrated.from == migrated.to ? " (already)" : "") << '\n';
      return exitcode::kOk;
    }
    // Without --date the site takes the day by its own clock (the next HH:MM there,
    // today there): a chain's hotels need not share the centre's time zone.
    if (*wakeup) {
      std::optional<std::string> day;
      if (!date.empty()) {
        if (const std::string passed = host::WakeupPassed(env.now(), date, clock);
            !passed.empty()) {
          env.err << "pbxhub: " << passed << '\n';
          return exitcode::kDataError;
        }
        day = date;
      }
      return Queue(
          db, {{}, site, std::nullopt, PBX_REQUEST_SET_WAKEUP, extension, std::nullopt, day, clock},
          "a wake-up for " + extension + " at " + clock +
              (day ? " on " + *day : " (the next at the site's clock)"),
          force, env);
    }
    if (*cancel) {
      const std::optional<std::string> day =
          date.empty() ? std::nullopt : std::optional<std::string>(date);
      return Queue(
          db,
          {{},
           site,
           std::nullopt,
           PBX_REQUEST_CANCEL_WAKEUP,
           extension,
           std::nullopt,
           day,
           std::nullopt},
          "cancelling the wake-up for " + extension + (day ? " on " + *day : " today at the site"),
          force, env);
    }
    if (*klass)
      return Queue(db,
                   {{}, site, std::nullopt, PBX_REQUEST_SET_CLASS, extension, classDigit, {}, {}},
                   "class " + classDigit + " for " + extension, force, env);
    if (*close)
      return Queue(db, {{}, site, std::nullopt, PBX_REQUEST_CLOSE_PHONE, extension, {}, {}, {}},
                   "closing the telephone " + extension, force, env);
    if (*clear)
      return Queue(db, {{}, site, std::nullopt, PBX_REQUEST_CLEAR_METER, extension, {}, {}, {}},
                   "clearing the meter pulses of " + extension, force, env);
    PgConnection connection(db.conninfo);
    if (SchemaVersionOf(connection) == 0) {
      env.err << "pbxhub: the database has no pbxhub schema; run `pbxhub migrate` first\n";
      return exitcode::kConfig;
    }
    if (*calls) {
      const CallQuery query{optional(siteFilter), host::SinceBound(since), host::UntilBound(until),
                            optional(callsOf)};
      PrintRows(env.out, QueryCalls(connection, query), format);
    } else if (*sites) {
      PrintRows(env.out, QuerySites(connection), format);
    } else if (*commands) {
      PrintRows(env.out, QueryCommands(connection, optional(siteFilter)), format);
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

}  // namespace pbx::hub
