// SPDX-License-Identifier: Apache-2.0
// run and migrate: the centre itself, and its database's schema brought up to date.
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "chain/mqtt_client.h"
#include "chain/names.h"
#include "common/owned_thread.h"
#include "common/signal_watch.h"
#include "exit_codes.h"
#include "hub.h"
#include "schema.h"
#include "subcommands.h"

namespace pbx::hub {

namespace {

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

// The broker's settings from the options; kOk, else the exit code (said).
int BrokerOf(const RunSettings& s, chain::BrokerSettings& broker, std::ostream& err) {
  const auto url = chain::ParseBrokerUrl(s.broker);
  if (!url) {
    err << "pbxhub: --broker: " << url.problem() << '\n';
    return exitcode::kUsage;
  }
  if (!url->tls && (!s.ca.empty() || !s.cert.empty() || !s.key.empty())) {
    err << "pbxhub: --broker-ca, --broker-cert and --broker-key need an mqtts:// broker\n";
    return exitcode::kUsage;
  }
  if (s.cert.empty() != s.key.empty()) {
    err << "pbxhub: --broker-cert and --broker-key go together\n";
    return exitcode::kUsage;
  }
  broker.url = *url;
  broker.clientId = s.clientId;
  broker.caFile = s.ca;
  broker.certFile = s.cert;
  broker.keyFile = s.key;
  if (!s.user.empty()) broker.user = s.user;
  const auto password = chain::ReadSecret(s.passwordFile, "PBXHUB_BROKER_PASSWORD");
  if (!password) {
    err << "pbxhub: " << password.problem() << '\n';
    return exitcode::kConfig;
  }
  broker.password = *password;
  if (broker.password && !broker.user) {
    err << "pbxhub: a broker password needs --broker-user\n";
    return exitcode::kUsage;
  }
  return exitcode::kOk;
}

// The schema first: a database that cannot be reached or is newer stops here.
int MigrateFirst(const Database& db, std::ostream& err) {
  try {
    PgConnection connection(db.conninfo);
    const MigrateResult migrated = Migrate(connection);
    if (!migrated.refusal.empty()) {
      err << "pbxhub: " << migrated.refusal << '\n';
      return exitcode::kConfig;
    }
    if (migrated.from != migrated.to)
      err << "pbxhub: database schema " << migrated.from << " -> " << migrated.to << '\n';
  } catch (const PgError& e) {
    err << "pbxhub: " << e.what() << '\n';
    return e.connectionLost() ? exitcode::kUnavailable : exitcode::kFailure;
  }
  return exitcode::kOk;
}

// The hub on its own thread until SIGINT or SIGTERM; the main thread watches the
// signals.
int RunUntilStopped(const HubOptions& options, const RunSettings& s, CliEnvironment& env) {
  Log log(env.err);
  const LogLine line = [&log](const std::string& text) { log(text); };
  common::SignalWatch signals;  // before the hub's threads start: they inherit the mask
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::string problem;
  common::OwnedThread hub(
      [&] {
        problem = RunHub(options, stop, line);
        done = true;
      },
      [&] { stop = true; });
  line("pbxhub: running (broker " + s.broker + ", client id " + s.clientId + ")");
  while (!done) {
    const int signal = signals.Wait(200);
    if ((signal == SIGINT || signal == SIGTERM) && !stop) {
      line("pbxhub: stopping: the batch in hand is stored and confirmed first");
      stop = true;
    }
  }
  hub.Join();
  if (!problem.empty()) {
    env.err << "pbxhub: " << problem << '\n';
    return exitcode::kConfig;
  }
  line("pbxhub: stopped");
  return exitcode::kOk;
}

int Run(const RunSettings& s, const Database& db, CliEnvironment& env) {
  HubOptions options;
  if (const int rc = BrokerOf(s, options.broker, env.err); rc != exitcode::kOk) return rc;
  options.conninfo = db.conninfo;
  options.batch = static_cast<std::size_t>(s.batch);
  options.commandTimeout = std::chrono::seconds(s.commandTimeout);
  if (const int rc = MigrateFirst(db, env.err); rc != exitcode::kOk) return rc;
  return RunUntilStopped(options, s, env);
}

int MigrateTo(const Database& db, int version, CliEnvironment& env) {
  PgConnection connection(db.conninfo);
  const MigrateResult migrated = Migrate(connection, version);
  if (!migrated.refusal.empty()) {
    env.err << "pbxhub: " << migrated.refusal << '\n';
    return exitcode::kConfig;
  }
  env.out << "schema version " << migrated.to << (migrated.from == migrated.to ? " (already)" : "")
          << '\n';
  return exitcode::kOk;
}

void AddRunOptions(CLI::App* run, RunSettings& s) {
  run->add_option("--broker", s.broker, "the broker, mqtt://host[:port] or mqtts://...")
      ->required();
  run->add_option("--client-id", s.clientId, "the hub's MQTT client id (its session)")
      ->capture_default_str();
  run->add_option("--broker-user", s.user, "user name at the broker");
  run->add_option("--broker-password-file", s.passwordFile,
                  "file whose first line is the broker password (else "
                  "$PBXHUB_BROKER_PASSWORD)");
  run->add_option("--broker-ca", s.ca, "CA file of the broker's certificate (mqtts)")
      ->check(CLI::ExistingFile);
  run->add_option("--broker-cert", s.cert, "client certificate for the broker (mqtts)")
      ->check(CLI::ExistingFile);
  run->add_option("--broker-key", s.key, "the key of --broker-cert")->check(CLI::ExistingFile);
  run->add_option("--batch", s.batch, "most messages in one transaction")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  run->add_option("--command-timeout", s.commandTimeout,
                  "seconds before a command not yet accepted is published again")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400));
}

}  // namespace

void AddRunCommands(CLI::App& app, HubCli& cli, Subcommands& subcommands) {
  const auto settings = std::make_shared<RunSettings>();
  CLI::App* run = app.add_subcommand("run", "store what the sites send and publish the commands");
  AddDb(run, cli.db);
  AddRunOptions(run, *settings);
  subcommands.push_back({run, [&cli, settings] { return Run(*settings, cli.db, cli.env); }});

  const auto version = std::make_shared<int>(kSchemaVersion);
  CLI::App* migrate = app.add_subcommand("migrate", "bring the database's schema up to date");
  AddDb(migrate, cli.db);
  migrate
      ->add_option("--to", *version,
                   "only up to this version (a test of the next step starts from it)")
      ->capture_default_str()
      ->check(CLI::Range(1, kSchemaVersion));
  subcommands.push_back(
      {migrate, [&cli, version] { return MigrateTo(cli.db, *version, cli.env); }});
}

}  // namespace pbx::hub
