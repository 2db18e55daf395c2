// SPDX-License-Identifier: Apache-2.0
#include "host/cli/demo.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "common/signal_watch.h"
#include "host/cli/cli.h"
#include "host/cli/command.h"
#include "host/cli/report.h"
#include "host/exit_codes.h"
#include "host/link/settings.h"
#include "host/run/preflight.h"
#include "host/store/retention.h"
#include "sim/lib/records.h"
#include "sim/runner/byte_line.h"
#include "sim/runner/profiles.h"
#include "sim/runner/sim_runner.h"

namespace pbx::host {

namespace {

constexpr const char* kDemoPassword = "HOTEL";
constexpr double kBacklogHours = 0.5;
constexpr std::uint32_t kSeed = 7;
constexpr int kLinkReadyLimitS = 20;

using Clock = std::chrono::steady_clock;

pbxsim::DateTime MinutesAgo(int minutes) {
  return pbxsim::DateTimeFromMs(simapp::LocalWallMs() - minutes * pbxsim::kMsPerMinute);
}

// Live events of the demo, at seconds after the start; each is something the
// exchange reports on its own.
struct LiveEvent {
  int atSeconds;
  const char* what;
  std::function<pbxsim::Record()> make;
};

std::vector<LiveEvent> LiveEvents() {
  return {
      {12, "room 214 pulls the bathroom alarm cord",
       [] {
         return pbxsim::ToRecord(pbxsim::Alarm{MinutesAgo(0), "214", 1, false});
       }},
      {15, "the night porter acknowledges the alarm in room 214",
       [] {
         return pbxsim::ToRecord(pbxsim::RoomStatus{MinutesAgo(0), "214", "000000"});
       }},
      {18, "room 118 hangs up after a call to Zagreb",
       [] {
         pbxsim::CallRecord call;
         call.start = MinutesAgo(5);
         call.durationMinutes = 4;
         call.durationSeconds = 12;
         call.extension = "118";
         call.called = "0038514801234";
         call.pulses = 42;
         return pbxsim::ToRecord(call);
       }},
      {20, "room 305 answers its wake-up call",
       [] {
         return pbxsim::ToRecord(pbxsim::WakeupStatus{MinutesAgo(0), "305", 3});
       }},
      {22, "housekeeping reports room 118 cleaned",
       [] {
         return pbxsim::ToRecord(pbxsim::RoomStatus{MinutesAgo(0), "118", "002000"});
       }},
  };
}

// The commands a clerk queues once the link is up, through the command line
// exactly as `pbxhost --db FILE wakeup 101 06:30` would.
void QueueCommands(const std::string& db, Console& console) {
  const std::vector<std::vector<std::string>> commands = {
      {"pbxhost", "--db", db, "wakeup", "101", "06:30"},
      {"pbxhost", "--db", db, "class", "102", "3"},
  };
  for (const auto& command : commands) {
    std::vector<const char*> argv;
    for (const std::string& arg : command)
      argv.push_back(arg.c_str());
    std::ostringstream out;
    std::ostringstream err;
    CliEnvironment env{out, err};
    Main(static_cast<int>(argv.size()), argv.data(), env);
    std::string shown = "demo: $ pbxhost";
    for (std::size_t i = 3; i < command.size(); ++i)
      shown += " " + command[i];
    console.Line(shown + "  ->  " + out.str().substr(0, out.str().find('\n')) + err.str());
  }
}

void PrintExchangeView(std::ostream& out, simapp::SimRunner& exchange) {
  exchange.With([&](pbxsim::Exchange& pbx) {
    const pbxsim::Stats& s = pbx.stats();
    out << "The exchange saw: " << s.linkStarts << " link start(s), " << s.logins << " login(s), "
        << "clock " << (pbx.clockSet() ? "set" : "not set") << ", " << s.commandsApplied
        << " command(s) applied, " << s.recordsAcked << " record(s) acknowledged by the driver, "
        << pbx.held().size() << " still held.\n";
    for (const auto& [extension, wakeup] : pbx.wakeups()) {
      out << "  wake-up set for " << extension << " at " << (wakeup.hour < 10 ? "0" : "")
          << wakeup.hour << ':' << (wakeup.minute < 10 ? "0" : "") << wakeup.minute << '\n';
    }
    for (const auto& [extension, klass] : pbx.classes())
      out << "  class of " << extension << " is " << static_cast<int>(klass) << '\n';
  });
}

// The simulated exchange of the demo: a stretch of stored hotel traffic, no live
// traffic but the demo's own events.
simapp::SimOptions DemoExchange(const std::string& password) {
  simapp::SimOptions sim;
  sim.exchange.password = password;
  sim.traffic = *simapp::FindTrafficProfile("hotel");
  sim.liveTraffic = false;
  sim.backlogHours = kBacklogHours;
  sim.seed = kSeed;
  return sim;
}

void Introduce(std::ostream& out, const DemoOptions& options, LinkSession& session,
               const std::string& device, const std::string& db) {
  out << "pbxhost demo: the driver (" << session.libraryPath() << ")\n"
      << "  talks to the exchange simulator over the pseudo-terminal " << device << ",\n"
      << "  in real time for " << options.seconds << " s. The exchange has stored "
      << static_cast<int>(kBacklogHours * 60) << " minutes of hotel traffic; a clerk queues a"
      << " wake-up\n  and a class change once the link is up, and a few things happen in the"
      << " rooms.\n  Database: " << db << " (kept, with the dump files PACKET.TRC and"
      << " PACKET.LONG).\n  Ctrl-C ends the demo early.\n\n"
      << std::flush;
}

// The demo's time: the link, the clerk's commands once the exchange is ready, the
// live events, and the status line; until the time is up or Ctrl-C.
void Play(const DemoOptions& options, const std::string& db, simapp::SimRunner& exchange,
          LinkSession& session, common::SignalWatch& signals, Console& console) {
  exchange.Start();
  session.Start();
  const Clock::time_point start = Clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  };
  std::vector<LiveEvent> events = LiveEvents();
  std::size_t nextEvent = 0;
  bool queued = false;
  while (elapsed() < options.seconds) {
    if (const int signal = signals.Wait(200); signal != 0 && signal != SIGWINCH) {
      console.Line("demo: interrupted, ending the link");
      break;
    }
    if (!queued) {
      const bool ready = exchange.With(
          [](pbxsim::Exchange& pbx) { return pbx.loggedIn() && pbx.clockSet().has_value(); });
      if (ready || elapsed() >= kLinkReadyLimitS) {
        QueueCommands(db, console);
        queued = true;
      }
    }
    while (nextEvent < events.size() && events[nextEvent].atSeconds <= elapsed()) {
      console.Line(std::string("demo: ") + events[nextEvent].what);
      exchange.Hold(events[nextEvent].make());
      ++nextEvent;
    }
    std::vector<StatusField> fields = session.host().StatusFields();
    const std::string seconds = std::to_string(elapsed()) + " s";
    fields.push_back({seconds, seconds, 0});
    console.Status(fields);
  }
  session.Stop();
  session.Join();
  exchange.Stop();
  exchange.Join();
  console.Flush();
}

// What the database holds after the run, and how to look again; true when a call
// was stored.
bool PrintWhatWasStored(std::ostream& out, const std::string& db, simapp::SimRunner& exchange) {
  Store store(db);
  out << "\n== Commands (table requests)\n";
  PrintRequests(out, store.Requests());
  out << "\n== Call records (table call_records)\n";
  PrintCalls(out, store.Calls(std::nullopt), CallFormat::kTable);
  out << "\n== Everything else, in the order it arrived\n";
  PrintTimeline(out, store.Timeline());
  const Counts c = store.CountRows();
  out << "\n== In the database: " << c.calls << " calls, " << c.wakeups << " wake-ups, "
      << c.roomStatus << " room status, " << c.alarms << " alarms, " << c.alarmAcks
      << " alarm acks, " << c.classReports << " class reports, " << c.events << " events, "
      << c.linkStates << " link-state changes, " << c.logLines << " log lines\n\n";
  PrintExchangeView(out, exchange);
  const std::string self = ExecutableDirectory() + "/pbxhost";
  out << "\nLook again with: " << self << " --db " << db << " calls --format json\n"
      << "                 " << self << " --db " << db << " events --log 50\n";
  return c.calls > 0;
}

}  // namespace

int RunDemo(const DemoOptions& options, CliEnvironment& env) {
  char dirTemplate[] = "/tmp/pbxhost-demo-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    env.err << "pbxhost: cannot make a directory for the demo under /tmp\n";
    return exitcode::kFailure;
  }
  const std::string dir = dirTemplate;
  const std::string db = dir + "/pbxhost-demo.db";

  // The driver reads its login password from the environment; the simulated
  // exchange is given the same one.
  const char* preset = std::getenv(kPasswordVariable);
  const std::string password = preset != nullptr && !CheckPassword(preset) ? preset : kDemoPassword;
  setenv(kPasswordVariable, password.c_str(), 1);

  std::string error;
  std::unique_ptr<simapp::ByteLine> line = simapp::OpenPseudoTerminal(error);
  if (!line) {
    env.err << "pbxhost: " << error << '\n';
    return exitcode::kFailure;
  }
  const std::string device = line->peerPath();
  simapp::SimRunner exchange(std::move(line), DemoExchange(password));

  LinkConfig link = DefaultLinkConfig();
  link.serial.device = device;
  link.databasePath = db;
  Console console;
  common::SignalWatch signals;
  LinkSession session(link, console);
  // The driver appends its packet dump files to the current directory, and its
  // trace, unless told otherwise, to the demo's directory too.
  if (chdir(dir.c_str()) != 0) env.err << "pbxhost: cannot change to " << dir << '\n';
  if (const char* trace = std::getenv(kTraceDirVariable); trace == nullptr || *trace == '\0')
    setenv(kTraceDirVariable, dir.c_str(), 1);
  Introduce(env.out, options, session, device, db);
  Play(options, db, exchange, session, signals, console);
  return PrintWhatWasStored(env.out, db, exchange) ? exitcode::kOk : exitcode::kFailure;
}

void AddDemoCommand(CLI::App& app, CliContext& cli, Commands& commands) {
  const auto demo = std::make_shared<DemoOptions>();
  CLI::App* sub = app.add_subcommand(
      "demo", "the driver against the built-in exchange simulator, no hardware needed");
  sub->footer(exitcode::kHelpText);
  sub->add_option("--seconds", demo->seconds, "how long the demo runs")
      ->capture_default_str()
      ->check(CLI::Range(10, 3600));
  commands.push_back({sub, [&cli, demo] { return RunDemo(*demo, cli.env); }});
}

}  // namespace pbx::host
