// SPDX-License-Identifier: Apache-2.0
#include "host/cli/run_options.h"

#include <cstdlib>

#include "chain/mqtt_client.h"
#include "chain/names.h"
#include "common/cli_choice.h"
#include "host/desk/accounts.h"
#include "host/desk/desk.h"
#include "host/exit_codes.h"
#include "host/link/settings.h"
#include "host/tariff/tariff.h"

namespace pbx::host {

using common::AddChoice;
using common::Choices;

namespace {

// Refuses only the empty text, which would still count as giving the required option. Whether the
// path names a usable serial port is not looked at here.
const CLI::Validator kDevicePath(
    [](std::string& text) -> std::string {
      return text.empty() ? "the device path is empty; give the serial port, e.g. /dev/ttyUSB0"
                          : "";
    },
    "PATH", "device");

const Choices<Parity> kParities = {{"none", Parity::kNone},
                                   {"odd", Parity::kOdd},
                                   {"even", Parity::kEven},
                                   {"mark", Parity::kMark},
                                   {"space", Parity::kSpace}};
const Choices<FlowControl> kFlows = {{"none", FlowControl::kNone},
                                     {"xonxoff", FlowControl::kXonXoff},
                                     {"rtscts", FlowControl::kRtsCts},
                                     {"dtrdsr", FlowControl::kDtrDsr}};
const Choices<ControlLine> kLines = {{"dtr", ControlLine::kDtr}, {"rts", ControlLine::kRts}};
// Lets a bool option be written as on or off.
const Choices<bool> kOnOff = {{"on", true}, {"off", false}};

}  // namespace

// The options write straight into serial, which must outlive the parsing. The defaults in --help
// are the values serial holds at this moment, so AddRunCommand fills in the link's defaults first.
// Each check here sees one value; the clash between --flow and --line-control is found later by
// CheckLineControl.
void AddSerialOptions(CLI::App* run, SerialSettings& serial) {
  run->add_option("--device", serial.device, "serial device, e.g. /dev/ttyUSB0")
      ->required()
      ->check(kDevicePath);
  // A range and not a list of usual rates: 12345 passes here.
  run->add_option("--baud", serial.baud, "baud rate")
      ->capture_default_str()
      ->check(CLI::Range(50, 4000000));
  run->add_option("--data-bits", serial.dataBits, "data bits")
      ->capture_default_str()
      ->check(CLI::Range(5, 8));
  AddChoice(run, "--parity", serial.parity, kParities, "parity");
  run->add_option("--stop-bits", serial.stopBits, "stop bits")
      ->capture_default_str()
      ->check(CLI::Range(1, 2));
  AddChoice(run, "--flow", serial.flow, kFlows, "flow control");
  AddChoice(run, "--line-control", serial.controlLine, kLines,
            "the modem line the driver's line control drives");
  run->add_option("--read-timeout", serial.readTimeoutMs, "milliseconds a read waits for a byte")
      ->capture_default_str()
      ->check(CLI::Range(10, 5000));
}

// Like the serial options, these bind to fields that already hold their defaults. Set a default
// before this call, or --help shows the wrong one.
void AddDriverOptions(CLI::App* run, RunOptions& o) {
  run->add_option("--library", o.run.link.libraryPath, "the driver library")->capture_default_str();
  run->add_option("--max-retries", o.run.link.driver.maxRetries,
                  "repeats of an unanswered request before the port check")
      ->capture_default_str()
      ->check(CLI::Range(1, 10000));
  run->add_option("--response-timeout", o.run.link.driver.responseTimeout,
                  "seconds to wait for an answer before a repeat")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  AddChoice(run, "--host-requests", o.run.link.driver.hostRequestsEnabled, kOnOff,
            "on: send the queued commands; off: only collect records");
  // `status --port-number` looks up the heartbeat by this number and has the same range, so a run
  // with a number of its own needs the same one given to `status`.
  run->add_option("--port-number", o.run.link.driver.portNumber,
                  "port number in the trace file name")
      ->capture_default_str()
      ->check(CLI::Range(0, 255));
  // 0 is allowed and means that the next run follows without a pause.
  run->add_option("--restart-pause", o.run.link.timings.restartPauseMs,
                  "milliseconds between the end of a run and the next")
      ->capture_default_str()
      ->check(CLI::Range(0, 600000));
  // The value is the name of a variable, not the password, so the password itself does not appear
  // among the program's arguments.
  run->add_option("--password-env", o.run.passwordVariable,
                  "take the host-login password from this environment variable instead of " +
                      std::string(kPasswordVariable));
  run->add_flag(
      "--verbose", o.run.link.host.verbose,
      "also print the ACKs and polls (stored either way), and print and store the idle poll pair "
      "(a collect request answered by no new records)");
}

// What is kept how long, and what the run tells the outside.
void AddKeepOptions(CLI::App* run, RunOptions& o) {
  // The lower bound of 1 means that keeping nothing cannot be asked for; 36500 days are about a
  // hundred years.
  run->add_option("--log-keep-days", o.run.keep.logKeepDays,
                  "days the operator log is kept in the database (pruned once a day)")
      ->capture_default_str()
      ->check(CLI::Range(1, 36500));
  run->add_option("--trace-keep-days", o.run.keep.traceKeepDays,
                  "days the driver's trace files of this port number are kept")
      ->capture_default_str()
      ->check(CLI::Range(1, 36500));
  run->add_option("--lock-dir", o.run.link.serial.lockDir,
                  "directory of the device's lock files and the database's identity lock")
      ->capture_default_str();
  // The check wants a path to a file that exists when the options are parsed. A bare program name
  // is looked for in the working directory, not in PATH. Whether the file can be executed is not
  // checked here.
  run->add_option("--on-event", o.run.alerts.command,
                  "run this program (no shell) for each event: link-down, link-up, port-closed, "
                  "login-refused, command-failed, command-unconfirmed, wakeup-unanswered, alarm, "
                  "store-failed; "
                  "PBX_EVENT, PBX_EXTENSION, PBX_TIME and PBX_TEXT in its environment")
      ->check(CLI::ExistingFile);
  run->add_option("--alert-after", o.run.alerts.alertAfterS,
                  "seconds the link is not up before link-down is raised")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400));
  run->add_option("--event-timeout", o.run.alerts.timeoutS,
                  "seconds the event program may run before it is stopped")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  // No check for an existing file, since the first write may be what makes it.
  run->add_option("--metrics-file", o.run.alerts.metricsFile,
                  "write Prometheus metrics to this file every 15 s (node_exporter's textfile "
                  "collector), atomically");
  // Unlike --lock-dir, this directory must exist when the options are parsed. It has no captured
  // default because the default depends on where the run is started, as the help text says.
  run->add_option("--trace-dir", o.run.keep.traceDir,
                  "directory of the driver's trace files (default: the state directory under "
                  "systemd, else the database's directory)")
      ->check(CLI::ExistingDirectory);
}

// The options of the desk that may be left out are optionals, so that DeskOf can tell "not given"
// from a value and fill in the default paths and address itself. Rules that need two options, such
// as a certificate with its key, are also left to DeskOf.
void AddFrontDeskOptions(CLI::App* run, RunOptions& o) {
  run->add_option("--http-listen", o.httpListen,
                  std::string("serve the front desk (board and API) on this loopback ADDR:PORT; "
                              "`serve` is `run` with ") +
                      kDefaultHttpListen)
      ->check(CLI::Validator(
          [](std::string& text) {
            // Only the form of the address is judged, and the problem text becomes the error
            // message. An address beyond loopback passes here; DeskOf then demands TLS and a users
            // file for it. DeskOf also uses the result of parsing the same text again without
            // testing it, so this check must stay as strict as that parse.
            std::string problem;
            return ParseListen(text, problem) ? std::string() : problem;
          },
          "ADDR:PORT", "listen"));
  AddDeskOptions(*run, o.run.link.desk);
  run->add_option("--tls-cert", o.tlsCert, "the front desk's TLS certificate (PEM); with --tls-key")
      ->check(CLI::ExistingFile);
  run->add_option("--tls-key", o.tlsKey, "the private key of --tls-cert (PEM)")
      ->check(CLI::ExistingFile);
  // Not checked for existence here. LoadRunAccounts tries a given path in any case, while the
  // default path is skipped when no file is there.
  run->add_option("--users", o.users,
                  std::string("the front desk's users file; with it every request needs a login "
                              "(default: ") +
                      kDefaultUsersPath + " when it is there)");
  // Treated like --users: LoadRunTariff skips a missing default file but always tries to load one
  // that was named.
  run->add_option("--tariffs", o.tariffs,
                  std::string("the tariff file that rates every call (default: ") +
                      kDefaultTariffPath + " when it is there)");
  // Forwarding to the chain's centre. The broker's password is never an option:
}

// Each check here looks at one option alone. What the options demand of each other is decided in
// ForwardOf, once all of them are parsed.
void AddForwardOptions(CLI::App* run, ForwardOptions& o) {
  // The parser's problem text is the verdict, empty when the address is good. ForwardOf parses the
  // text again and takes the result without a test, relying on this check.
  run->add_option("--forward", o.url,
                  "forward every stored row to the chain's centre through this MQTT broker, "
                  "mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS); with --site")
      ->check(
          CLI::Validator([](std::string& text) { return chain::ParseBrokerUrl(text).problem(); },
                         "URL", "broker"));
  // One message covers every reason for a refusal: the length, the characters and the reserved
  // name hub.
  run->add_option("--site", o.site, "this hotel's name in the chain: 1 to 64 of A-Z a-z 0-9 _ -")
      ->check(CLI::Validator(
          [](std::string& text) {
            return chain::ValidSiteName(text)
                       ? std::string()
                       : "a site name is 1 to 64 of A-Z a-z 0-9 _ - (not hub), not '" + text + "'";
          },
          "NAME", "site"));
  run->add_option("--forward-ca", o.ca,
                  "the CA file (PEM) that signs the broker's certificate (default: the system's)")
      ->check(CLI::ExistingFile);
  run->add_option("--forward-cert", o.cert,
                  "this site's client certificate (PEM) for the broker; with --forward-key")
      ->check(CLI::ExistingFile);
  run->add_option("--forward-key", o.key, "the private key of --forward-cert (PEM)")
      ->check(CLI::ExistingFile);
  run->add_option("--forward-user", o.user, "the broker's user name for this site");
  // Only the file's existence is checked now; it is read in ForwardOf, and only when a user is
  // given.
  run->add_option("--forward-password-file", o.passwordFile,
                  std::string("the broker's password, the first line of this file (else the "
                              "environment variable ") +
                      forward::kPasswordVariable + ")")
      ->check(CLI::ExistingFile);
  run->add_option("--confirm-timeout", o.confirmTimeoutS,
                  "seconds a row sent may wait for the centre's confirmation before it is sent "
                  "again")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400));
  // With 1, a row must be confirmed before the next one is sent; a larger window lets more rows be
  // under way at once.
  run->add_option("--forward-window", o.window, "rows sent and not yet confirmed at most at a time")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
}

namespace {

// The usage rules between the forwarding options; kOk when they fit together.
int CheckForwardOptions(const ForwardOptions& o, const chain::BrokerUrl& url, std::ostream& err) {
  // The first broken rule ends the check, so one message is printed at a time. ForwardOf reads the
  // site without a test after this.
  if (!o.site) {
    err << "pbxhost: --forward needs --site, this hotel's name in the chain\n";
    return exitcode::kUsage;
  }
  if (!url.tls && !(o.ca.empty() && o.cert.empty() && o.key.empty())) {
    err << "pbxhost: --forward-ca, --forward-cert and --forward-key need an mqtts:// address\n";
    return exitcode::kUsage;
  }
  // True when exactly one of the two is given; both or neither pass.
  if (o.cert.empty() != o.key.empty()) {
    err << "pbxhost: --forward-cert and --forward-key go together\n";
    return exitcode::kUsage;
  }
  if (!o.passwordFile.empty() && !o.user) {
    err << "pbxhost: --forward-password-file needs --forward-user\n";
    return exitcode::kUsage;
  }
  // A password over plain MQTT crosses the network in clear: only to a broker on
  // this machine.
  const std::string& host = url.host;
  const bool loopback = host == "localhost" || host == "::1" || host.starts_with("127.");
  if (o.user && !url.tls && !loopback &&
      (!o.passwordFile.empty() || std::getenv(forward::kPasswordVariable) != nullptr)) {
    err << "pbxhost: the broker's password goes only over mqtts:// (TLS), or to a broker on "
           "this machine, not in clear to "
        << host << '\n';
    return exitcode::kUsage;
  }
  return exitcode::kOk;
}

}  // namespace

// Out is written only at the very end, so after an error, or without --forward, it is as the
// caller left it.
int ForwardOf(const ForwardOptions& o, std::optional<forward::ForwardSettings>& out,
              std::ostream& err) {
  // The confirm timeout and the window are not counted: they hold defaults, so their values do not
  // show whether they were given. Without --forward they have no effect.
  const bool others = o.site || !o.ca.empty() || !o.cert.empty() || !o.key.empty() || o.user ||
                      !o.passwordFile.empty();
  if (!o.url) {
    if (!others) return exitcode::kOk;
    err << "pbxhost: --site and the --forward-* settings need --forward\n";
    return exitcode::kUsage;
  }
  forward::ForwardSettings settings;
  // Taken without a test because the check on --forward has parsed the same text. A caller that
  // fills ForwardOptions in another way must check the address first.
  settings.broker.url = *chain::ParseBrokerUrl(*o.url);
  // Must come before the site is read below: this is where a missing site is caught.
  if (const int rc = CheckForwardOptions(o, settings.broker.url, err); rc != exitcode::kOk)
    return rc;
  settings.site = *o.site;
  settings.broker.caFile = o.ca;
  settings.broker.certFile = o.cert;
  settings.broker.keyFile = o.key;
  settings.broker.user = o.user;
  if (o.user) {
    // Read from its file or the environment, never from the command line.
    const auto password = chain::ReadSecret(o.passwordFile, forward::kPasswordVariable);
    // A configuration error and not a usage error: the options fit together, but the secret could
    // not be had.
    if (!password) {
      err << "pbxhost: " << password.problem() << '\n';
      return exitcode::kConfig;
    }
    settings.broker.password = *password;
  }
  settings.confirmTimeout = std::chrono::seconds(o.confirmTimeoutS);
  settings.window = o.window;
  // The last step, so the caller never sees settings that are half filled.
  out = std::move(settings);
  return exitcode::kOk;
}

}  // namespace pbx::host
