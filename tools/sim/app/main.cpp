// SPDX-License-Identifier: Apache-2.0
// pbxsim: the telephone exchange, simulated, on a pseudo-terminal (it prints the
// device to attach a host to) or on a serial device, in real time.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <sstream>

#include "common/cli_choice.h"
#include "common/cli_parse.h"
#include "common/exit_codes.h"
#include "ledger.h"
#include "pbxdriver/pbxdriver_version.h"
#include "replay_runner.h"
#include "serial/serial_port.h"
#include "sim/runner/byte_line.h"
#include "sim/runner/profiles.h"
#include "sim/runner/sim_runner.h"

namespace pbx::simapp {

namespace exitcode = common::exitcode;

namespace {

// A serial device through the host's serial layer.
class SerialLine final : public ByteLine {
 public:
  explicit SerialLine(std::unique_ptr<host::SerialPort> port, std::string device)
      : port_(std::move(port)), device_(std::move(device)) {}

  int Read(std::span<std::uint8_t> buffer, int /*timeoutMs: the port's own*/) override {
    std::size_t n = 0;
    while (n < buffer.size()) {
      const int rc = port_->ReadByte(buffer[n]);
      if (rc == host::kReadTimedOut) break;
      if (rc != 0) return n > 0 ? static_cast<int>(n) : -1;
      ++n;
    }
    return static_cast<int>(n);
  }

  bool Write(std::span<const std::uint8_t> bytes) override { return port_->Write(bytes) == 0; }
  std::string peerPath() const override { return device_; }

 private:
  std::unique_ptr<host::SerialPort> port_;
  std::string device_;
};

void PrintStats(std::ostream& out, SimRunner& runner) {
  runner.With([&](pbxsim::Exchange& pbx) {
    const pbxsim::Stats& s = pbx.stats();
    out << "pbxsim: link " << (pbx.linkUp() ? "up" : "down")
        << (pbx.loggedIn() ? ", logged in" : "") << " | link starts " << s.linkStarts << ", logins "
        << s.logins << " (failed " << s.failedLogins << "), commands " << s.commandsApplied
        << ", records sent " << s.recordsSent << " (repeats " << s.duplicateSends
        << "), acknowledged " << s.recordsAcked << ", held " << pbx.held().size() << ", bad frames "
        << s.invalidFrames << '\n';
  });
}

// What the command line sets.
struct Settings {
  host::SerialSettings serial;
  std::string password;
  std::string profileName = "hotel";
  double rate = 1.0;
  double backlogHours = 0.5;
  std::int64_t backlogRecords = -1;
  bool noPace = false;
  std::uint32_t seed = 1;
  std::string faultName = "none";
  int seconds = 0;
  int statsEvery = 10;
  int unansweredCommands = 0;
  std::string ledgerPath;
  ReplaySettings replay;
};

void AddLineOptions(CLI::App& app, Settings& s) {
  app.add_option("--device", s.serial.device,
                 "serial device to serve (default: a new pseudo-terminal)");
  app.add_option("--baud", s.serial.baud,
                 "baud rate of --device, or the pace of the pseudo-terminal")
      ->capture_default_str()
      ->check(CLI::Range(50, 4000000));
  app.add_option("--data-bits", s.serial.dataBits, "data bits of --device")
      ->capture_default_str()
      ->check(CLI::Range(5, 8));
  const common::Choices<host::Parity> parities = {
      {"none", host::Parity::kNone}, {"odd", host::Parity::kOdd}, {"even", host::Parity::kEven}};
  common::AddChoice(&app, "--parity", s.serial.parity, parities, "parity of --device");
  app.add_option("--stop-bits", s.serial.stopBits, "stop bits of --device")
      ->capture_default_str()
      ->check(CLI::Range(1, 2));
  app.add_option("--password", s.password,
                 "host-login password the exchange accepts (default: $PBX_HOST_PASSWORD, or none)")
      ->check([](const std::string& text) {
        return text.size() <= 10 ? std::string() : "the password holds at most 10 characters";
      });
}

void AddTrafficOptions(CLI::App& app, Settings& s) {
  app.add_option("--traffic", s.profileName, "traffic profile: " + TrafficProfileNames())
      ->capture_default_str()
      ->check([](const std::string& name) {
        return FindTrafficProfile(name)
                   ? std::string()
                   : "no traffic profile '" + name + "' (" + TrafficProfileNames() + ")";
      });
  app.add_option("--rate", s.rate,
                 "multiplies the profile's hourly rates of live traffic (0: none; the backlog "
                 "keeps the profile's rates)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 10000.0));
  CLI::Option* backlog =
      app.add_option("--backlog", s.backlogHours, "hours of traffic stored before the start")
          ->capture_default_str()
          ->check(CLI::Range(0.0, 24.0 * 31));
  app.add_option("--backlog-records", s.backlogRecords,
                 "instead of --backlog: this many records stored before the start")
      ->check(CLI::Range(0, 1000000))
      ->excludes(backlog);
  app.add_flag("--no-pace", s.noPace,
               "on a pseudo-terminal, move bytes at once instead of at --baud");
  app.add_option("--seed", s.seed, "seed of the traffic and of the faults")->capture_default_str();
  app.add_option("--faults", s.faultName, "fault profile: " + FaultProfileNames())
      ->capture_default_str()
      ->check([](const std::string& name) {
        return FindFaultProfile(name)
                   ? std::string()
                   : "no fault profile '" + name + "' (" + FaultProfileNames() + ")";
      });
}

void AddRunOptions(CLI::App& app, Settings& s) {
  app.add_option("--seconds", s.seconds, "stop after this many seconds (0: at Ctrl-C)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--stats-every", s.statsEvery, "seconds between two statistics lines (0: none)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--unanswered-commands", s.unansweredCommands,
                 "the first N host commands get no answer at all, as if the line lost them")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--ledger", s.ledgerPath,
                 "write each record acknowledged and, at the end, a summary to this file");
  AddReplayOptions(app, s.replay);
}

SimOptions OptionsOf(const Settings& s) {
  SimOptions options;
  options.exchange.password = s.password;
  options.exchange.faults = *FindFaultProfile(s.faultName);
  options.exchange.faults.seed = s.seed;
  options.traffic = Scaled(*FindTrafficProfile(s.profileName), s.rate);
  options.backlogTraffic = *FindTrafficProfile(s.profileName);
  options.backlogHours = s.backlogHours;
  options.backlogRecords = s.backlogRecords;
  options.paceBaud = s.serial.device.empty() && !s.noPace ? s.serial.baud : 0;
  options.seed = s.seed;
  // Backlog at the profile's own rates, live traffic at the scaled ones.
  options.liveTraffic = s.rate > 0.0;
  return options;
}

// A new pseudo-terminal, or the serial device; null when it cannot be set up (said).
std::unique_ptr<ByteLine> OpenLine(const host::SerialSettings& serial) {
  std::string error;
  if (serial.device.empty()) {
    std::unique_ptr<ByteLine> line = OpenPseudoTerminal(error);
    if (!line) std::cerr << "pbxsim: " << error << '\n';
    return line;
  }
  auto port = host::MakeSerialPort(serial);
  if (error = port->Open(); !error.empty()) {
    std::cerr << "pbxsim: " << error << '\n';
    return nullptr;
  }
  return std::make_unique<SerialLine>(std::move(port), serial.device);
}

void Announce(const Settings& s, const SimOptions& options, const std::string& device) {
  std::ostringstream backlogText;
  if (s.backlogRecords >= 0)
    backlogText << s.backlogRecords << " records";
  else
    backlogText << s.backlogHours << " h";
  std::cout << "pbxsim: the exchange listens on " << device << " (traffic " << s.profileName << " x"
            << s.rate << ", backlog " << backlogText.str() << ", faults " << s.faultName
            << ", seed " << s.seed
            << (options.paceBaud > 0 ? ", paced at " + std::to_string(options.paceBaud) + " baud"
                                     : std::string())
            << ")\n"
            << "pbxsim: attach a host with: pbxhost run --device " << device << '\n'
            << std::flush;
}

// Until a signal or --seconds, a statistics line every --stats-every seconds.
void Serve(SimRunner& runner, const Settings& s, const sigset_t& signals) {
  runner.Start();
  const auto start = std::chrono::steady_clock::now();
  auto lastStats = start;
  for (;;) {
    const timespec tick{0, 200 * 1000000L};
    if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (s.seconds > 0 && now - start >= std::chrono::seconds(s.seconds)) break;
    if (s.statsEvery > 0 && now - lastStats >= std::chrono::seconds(s.statsEvery)) {
      lastStats = now;
      PrintStats(std::cout, runner);
    }
  }
  runner.Stop();
  runner.Join();
}

int Run(int argc, char** argv) {
  CLI::App app{"The telephone exchange, simulated, for pbxhost and the pbxdriver driver.",
               "pbxsim"};
  app.set_version_flag("--version", "pbxsim " PBXDRIVER_VERSION_STRING);
  Settings s;
  s.serial.readTimeoutMs = 5;
  // The same default as the host's: the password in PBX_HOST_PASSWORD, or none
  // (the driver then sends ten blanks), so that the two log in without settings.
  const char* presetPassword = std::getenv("PBX_HOST_PASSWORD");
  s.password = presetPassword != nullptr ? presetPassword : "";
  AddLineOptions(app, s);
  AddTrafficOptions(app, s);
  AddRunOptions(app, s);
  app.footer(
      "Exit codes: 0 done; 1 the line could not be set up; 2 --replay --stop-at-divergence: "
      "the host left the trace; 64 bad argument.");
  if (const std::optional<int> ended = common::ParseCommandLine(app, argc, argv)) return *ended;
  // A statistics line reaches a pipe or a journal when it is written, not when a
  // buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  SimOptions options = OptionsOf(s);
  std::unique_ptr<Ledger> ledger;
  if (!s.ledgerPath.empty()) {
    ledger = std::make_unique<Ledger>(s.ledgerPath);
    if (!ledger->ok()) {
      std::cerr << "pbxsim: cannot write " << s.ledgerPath << '\n';
      return exitcode::kFailure;
    }
    options.exchange.onAcked = [sink = ledger.get()](const pbxsim::Record& r) { sink->Acked(r); };
  }
  std::unique_ptr<ByteLine> line = OpenLine(s.serial);
  if (!line) return exitcode::kFailure;
  const std::string device = line->peerPath();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (!s.replay.file.empty()) return RunReplay(*line, s.replay, s.seconds, signals, std::cout);

  SimRunner runner(std::move(line), options);
  Announce(s, options, device);
  runner.With([&](pbxsim::Exchange& exchange) {
    exchange.AnswerNextCommands(s.unansweredCommands, pbxsim::Answer::kSilent);
  });
  Serve(runner, s, signals);
  PrintStats(std::cout, runner);
  if (ledger) runner.With([&](pbxsim::Exchange& pbx) { ledger->Summary(pbx); });
  return exitcode::kOk;
}

}  // namespace

}  // namespace pbx::simapp

int main(int argc, char** argv) {
  return pbx::simapp::Run(argc, argv);
}
