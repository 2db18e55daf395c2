// SPDX-License-Identifier: Apache-2.0
// run and serve: the link to the exchange, with the front desk and the forwarder
// when asked; the options are checked here and turned into the run's settings.
#include <memory>

#include "chain/names.h"
#include "host/cli/command.h"
#include "host/cli/run_options.h"
#include "host/desk/http_server.h"
#include "host/exit_codes.h"
#include "host/pms/pms_options.h"
#include "host/run/run_link.h"
#include "host/tariff/tariff.h"

namespace pbx::host {

namespace {

int CheckLineControl(const SerialSettings& serial, std::ostream& err) {
  if (serial.flow == FlowControl::kRtsCts && serial.controlLine == ControlLine::kRts) {
    err << "pbxhost: --flow rtscts uses RTS, so --line-control must be dtr\n";
    return exitcode::kUsage;
  }
  if (serial.flow == FlowControl::kDtrDsr && serial.controlLine == ControlLine::kDtr) {
    err << "pbxhost: --flow dtrdsr uses DTR, so --line-control must be rts\n";
    return exitcode::kUsage;
  }
  return exitcode::kOk;
}

// The tariff of `run`: the file given, else the default one when it is there; a
// file that is there but wrong stops the run before it starts.
int LoadRunTariff(const std::optional<std::string>& given, HostOptions& host, std::ostream& err) {
  const std::string path = given.value_or(kDefaultTariffPath);
  if (!given && !std::filesystem::exists(path)) return exitcode::kOk;
  try {
    host.tariff = std::make_shared<const Tariff>(LoadTariff(path));
  } catch (const TariffError& e) {
    err << "pbxhost: " << e.what() << '\n';
    return exitcode::kConfig;
  }
  return exitcode::kOk;
}

// The accounts of the front desk: the file given, else the default one when it is
// there; none: the desk is open to whoever reaches the loopback address.
int LoadRunAccounts(const std::optional<std::string>& given, std::optional<Accounts>& accounts,
                    std::ostream& err) {
  const std::string path = given.value_or(kDefaultUsersPath);
  if (!given && !std::filesystem::exists(path)) return exitcode::kOk;
  try {
    accounts = Accounts::Load(path);
  } catch (const std::runtime_error& e) {
    err << "pbxhost: " << e.what() << '\n';
    return exitcode::kConfig;
  }
  return exitcode::kOk;
}

// The front desk: on with --http-listen or `serve`; beyond loopback only with TLS
// and logins.
int DeskOf(const RunOptions& o, bool serve, RunSettings& run, std::ostream& err) {
  std::optional<Accounts> accounts;
  if (const int rc = LoadRunAccounts(o.users, accounts, err); rc != exitcode::kOk) return rc;
  if (o.tlsCert.has_value() != o.tlsKey.has_value()) {
    err << "pbxhost: --tls-cert and --tls-key go together\n";
    return exitcode::kUsage;
  }
  if (o.tlsCert) run.link.tls = TlsFiles{*o.tlsCert, *o.tlsKey};
  const std::optional<std::string> listen =
      serve && !o.httpListen ? std::optional<std::string>(kDefaultHttpListen) : o.httpListen;
  if (!listen) return exitcode::kOk;
  std::string problem;
  if (!ParseListen(*listen, problem)->loopback && (!o.tlsCert || !accounts)) {
    err << "pbxhost: the front desk listens on " << *listen
        << ", not a loopback address, only with TLS (--tls-cert, --tls-key) and a users "
           "file (--users)\n";
    return exitcode::kUsage;
  }
  run.desk = RunDesk{*listen,
                     std::move(accounts),
                     {o.tariffs.value_or(kDefaultTariffPath), o.users.value_or(kDefaultUsersPath)}};
  return exitcode::kOk;
}

int StartRun(CliContext& cli, const RunOptions& o) {
  std::ostream& err = cli.env.err;
  RunSettings run = o.run;
  if (const int rc = CheckLineControl(run.link.serial, err); rc != exitcode::kOk) return rc;
  run.link.databasePath = cli.db;
  if (const int rc = LoadRunTariff(o.tariffs, run.link.host, err); rc != exitcode::kOk) return rc;
  if (const int rc = DeskOf(o, cli.serve, run, err); rc != exitcode::kOk) return rc;
  if (const int rc = ForwardOf(o.forward, run.forward, err); rc != exitcode::kOk) return rc;
  return RunLink(run, cli.env);
}

}  // namespace

void AddRunCommand(CLI::App& app, CliContext& cli, Commands& commands) {
  const auto o = std::make_shared<RunOptions>();
  o->run.link = DefaultLinkConfig();
  CLI::App* run = app.add_subcommand(
      "run", "run the link to the exchange on a serial port (`serve`: with the front desk on)");
  AddDbOption(run, cli, "SQLite database file (made when missing)");
  AddSerialOptions(run, o->run.link.serial);
  AddDriverOptions(run, *o);
  AddKeepOptions(run, *o);
  AddFrontDeskOptions(run, *o);
  AddForwardOptions(run, o->forward);
  AddPmsOptions(*run, o->run.link.pms);
  commands.push_back({run, [&cli, o] { return StartRun(cli, *o); }});
}

}  // namespace pbx::host
