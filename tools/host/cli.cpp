#include "cli.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "cli_choice.h"
#include "demo.h"
#include "pbxdriver/pbxdriver_version.h"
#include "report.h"
#include "settings.h"

namespace pbx::host {

namespace {

// ---- argument checks: CLI11 reports their messages and exits nonzero ----

const CLI::Validator kExtension(
    [](std::string& text) -> std::string {
      const bool digits = !text.empty() && text.size() <= 6 &&
                          text.find_first_not_of("0123456789") == std::string::npos;
      return digits ? "" : "extension must be 1 to 6 decimal digits, not '" + text + "'";
    },
    "EXT", "extension");

const CLI::Validator kClock(
    [](std::string& text) -> std::string {
      return ParseClock(text) ? "" : "time must be HH:MM from 00:00 to 23:59, not '" + text + "'";
    },
    "HH:MM", "clock");

const CLI::Validator kDate(
    [](std::string& text) -> std::string {
      return ParseDate(text) ? "" : "date must be a real date YYYY-MM-DD, not '" + text + "'";
    },
    "YYYY-MM-DD", "date");

const CLI::Validator kSince(
    [](std::string& text) -> std::string {
      return ParseDateTime(text)
                 ? ""
                 : "--since must be YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], not '" + text + "'";
    },
    "DATE[THH:MM[:SS]]", "since");

const CLI::Validator kClassDigit(
    [](std::string& text) -> std::string {
      const bool digit = text.size() == 1 && text[0] >= '0' && text[0] <= '9';
      return digit ? "" : "class of service must be one digit 0 to 9, not '" + text + "'";
    },
    "N", "class");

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
const Choices<CallFormat> kFormats = {
    {"table", CallFormat::kTable}, {"csv", CallFormat::kCsv}, {"json", CallFormat::kJson}};
const Choices<bool> kOnOff = {{"on", true}, {"off", false}};

// ---- queuing ----

int QueueCommand(const std::string& db, const NewRequest& request, const std::string& what,
                 CliEnvironment& env) {
  Store store(db);
  const std::int64_t id = store.Queue(request, env.now());
  env.out << "queued request " << id << ": " << what << " (a running link sends it)\n";
  return 0;
}

// The next time the clock shows HH:MM: today when it is still ahead, else tomorrow.
std::string NextDate(const CivilTime& now, const CivilTime& clock) {
  const bool later = clock.hour > now.hour || (clock.hour == now.hour && clock.minute > now.minute);
  return IsoDate(later ? now : AddDays(now, 1));
}

std::string SinceText(const std::string& text) {
  if (text.empty()) return {};
  return IsoDateTime(*ParseDateTime(text));
}

}  // namespace

std::string CheckPassword(const char* password) {
  if (password == nullptr) return {};
  const std::string_view text(password);
  if (text.size() > kMaxPasswordLength) {
    return std::string(kPasswordVariable) + " holds " + std::to_string(text.size()) +
           " characters; the exchange takes at most 10";
  }
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) {
      return std::string(kPasswordVariable) + " may hold only printable ASCII characters";
    }
  }
  return {};
}

int RunLink(const LinkConfig& config, const std::optional<std::string>& passwordVariable,
            CliEnvironment& env) {
  if (passwordVariable) {
    const char* value = std::getenv(passwordVariable->c_str());
    if (value == nullptr) {
      env.err << "pbxhost: the environment variable " << *passwordVariable
              << " (named by --password-env) is not set\n";
      return 2;
    }
    setenv(kPasswordVariable, value, 1);
  }
  const char* password = std::getenv(kPasswordVariable);
  if (const std::string problem = CheckPassword(password); !problem.empty()) {
    env.err << "pbxhost: " << problem << '\n';
    return 2;
  }
  if (password == nullptr) {
    env.err << "pbxhost: note: " << kPasswordVariable
            << " is not set, the driver logs in with an empty password\n";
  }

  Console console;
  SignalWatch signals;  // before the link's thread starts, so that it inherits the mask
  LinkSession session(config, console);
  Store status(config.databasePath);
  console.Line("pbxhost: driver " + session.libraryPath() + ", port " + config.serial.device +
               " at " + std::to_string(config.serial.baud) + " baud, database " +
               config.databasePath + "; Ctrl-C ends the link");
  session.Start();
  Host& host = session.host();
  LinkPhase shown = host.phase();
  bool stopping = false;
  while (host.phase() != LinkPhase::kStopped) {
    if (signals.Wait(500) != 0) {
      if (stopping) {
        console.Line("pbxhost: stopping at once");
        std::_Exit(130);
      }
      stopping = true;
      console.Line("pbxhost: stopping: the driver ends the link");
      session.Stop();
    }
    const Counts counts = status.CountRows();
    console.Status(host.StatusLine() + " | queue " + std::to_string(counts.pending) + " pending");
    if (host.phase() != shown) {
      shown = host.phase();
      console.Flush();
    }
  }
  session.Join();
  if (shown != LinkPhase::kStopped) {
    console.Status(host.StatusLine());
    console.Flush();
  }
  return 0;
}

int Main(int argc, const char* const* argv, CliEnvironment& env) {
  CLI::App app{"A front-office host for the pbxdriver telephone-exchange driver.", "pbxhost"};
  app.set_version_flag("--version", "pbxhost " PBXDRIVER_VERSION_STRING);
  // At most one; none is reported after parsing, so that an unknown word is named as
  // such rather than as a missing subcommand.
  app.require_subcommand(0, 1);
  app.fallthrough();
  std::string db = kDefaultDatabase;
  app.add_option("--db", db, "SQLite database file")->capture_default_str();

  // run
  LinkConfig link;
  link.serial.baud = kDefaultBaud;
  link.serial.readTimeoutMs = kDefaultReadTimeoutMs;
  link.driver.maxRetries = kDefaultMaxRetries;
  link.driver.responseTimeout = kDefaultResponseTimeoutS;
  link.driver.portNumber = kDefaultPortNumber;
  link.libraryPath = DefaultDriverPath();
  std::optional<std::string> passwordVariable;
  CLI::App* run = app.add_subcommand("run", "run the link to the exchange on a serial port");
  run->add_option("--device", link.serial.device, "serial device, e.g. /dev/ttyUSB0")->required();
  run->add_option("--baud", link.serial.baud, "baud rate")
      ->capture_default_str()
      ->check(CLI::Range(50, 4000000));
  run->add_option("--data-bits", link.serial.dataBits, "data bits")
      ->capture_default_str()
      ->check(CLI::Range(5, 8));
  AddChoice(run, "--parity", link.serial.parity, kParities, "parity");
  run->add_option("--stop-bits", link.serial.stopBits, "stop bits")
      ->capture_default_str()
      ->check(CLI::Range(1, 2));
  AddChoice(run, "--flow", link.serial.flow, kFlows, "flow control");
  AddChoice(run, "--line-control", link.serial.controlLine, kLines,
            "the modem line the driver's line control drives");
  run->add_option("--read-timeout", link.serial.readTimeoutMs,
                  "milliseconds a read waits for a byte")
      ->capture_default_str()
      ->check(CLI::Range(10, 5000));
  run->add_option("--library", link.libraryPath, "the driver library")->capture_default_str();
  run->add_option("--max-retries", link.driver.maxRetries,
                  "repeats of an unanswered request before the port check")
      ->capture_default_str()
      ->check(CLI::Range(1, 10000));
  run->add_option("--response-timeout", link.driver.responseTimeout,
                  "seconds to wait for an answer before a repeat")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  AddChoice(run, "--host-requests", link.driver.hostRequestsEnabled, kOnOff,
            "on: send the queued commands; off: only collect records");
  run->add_option("--port-number", link.driver.portNumber, "port number in the trace file name")
      ->capture_default_str()
      ->check(CLI::Range(0, 255));
  run->add_option("--restart-pause", link.restartPauseMs,
                  "milliseconds between the end of a run and the next")
      ->capture_default_str()
      ->check(CLI::Range(0, 600000));
  run->add_option("--password-env", passwordVariable,
                  "take the host-login password from this environment variable instead of " +
                      std::string(kPasswordVariable));

  // the commands
  std::string extension;
  std::string clock;
  std::string date;
  std::string classDigit;
  CLI::App* wakeup = app.add_subcommand("wakeup", "queue a wake-up call");
  wakeup->add_option("EXT", extension, "extension")->required()->check(kExtension);
  wakeup->add_option("HH:MM", clock, "time of the call")->required()->check(kClock);
  wakeup->add_option("--date", date, "date of the call (default: the next HH:MM)")->check(kDate);
  CLI::App* cancel = app.add_subcommand("cancel-wakeup", "queue the cancelling of a wake-up call");
  cancel->add_option("EXT", extension, "extension")->required()->check(kExtension);
  cancel->add_option("--date", date, "date of the call cancelled (default: today)")->check(kDate);
  CLI::App* klass = app.add_subcommand("class", "queue a change of the class of service");
  klass->add_option("EXT", extension, "extension")->required()->check(kExtension);
  klass->add_option("N", classDigit, "class of service, 0 to 9")->required()->check(kClassDigit);
  CLI::App* close = app.add_subcommand("close", "queue the closing of a telephone");
  close->add_option("EXT", extension, "extension")->required()->check(kExtension);
  CLI::App* clear = app.add_subcommand("clear-meter", "queue the clearing of the meter pulses");
  clear->add_option("EXT", extension, "extension")->required()->check(kExtension);

  // the reports
  std::string since;
  CallFormat format = CallFormat::kTable;
  CLI::App* calls = app.add_subcommand("calls", "print the stored call records");
  calls->add_option("--since", since, "only calls that started at or after this")->check(kSince);
  AddChoice(calls, "--format", format, kFormats, "output format");
  int logLines = 0;
  CLI::App* events =
      app.add_subcommand("events", "print the stored records but calls, and the commands");
  events->add_option("--log", logLines, "also print the last N operator log lines")
      ->check(CLI::Range(0, 1000000));

  DemoOptions demo;
  CLI::App* demoCommand = app.add_subcommand(
      "demo", "the driver against the built-in exchange simulator, no hardware needed");
  demoCommand->add_option("--seconds", demo.seconds, "how long the demo runs")
      ->capture_default_str()
      ->check(CLI::Range(10, 3600));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, env.out, env.err);
  }
  if (app.get_subcommands().empty()) {
    env.err << "pbxhost: a subcommand is required: run, wakeup, cancel-wakeup, class, close, "
               "clear-meter, calls, events or demo\nRun with --help for more information.\n";
    return 2;
  }
  if (*run &&
      (link.serial.flow == FlowControl::kRtsCts && link.serial.controlLine == ControlLine::kRts)) {
    env.err << "pbxhost: --flow rtscts uses RTS, so --line-control must be dtr\n";
    return 2;
  }
  if (*run &&
      (link.serial.flow == FlowControl::kDtrDsr && link.serial.controlLine == ControlLine::kDtr)) {
    env.err << "pbxhost: --flow dtrdsr uses DTR, so --line-control must be rts\n";
    return 2;
  }

  try {
    if (*run) {
      link.databasePath = db;
      return RunLink(link, passwordVariable, env);
    }
    if (*wakeup) {
      const CivilTime at = *ParseClock(clock);
      const std::string day = date.empty() ? NextDate(env.now(), at) : date;
      return QueueCommand(db, {PBX_REQUEST_SET_WAKEUP, extension, std::nullopt, day, clock},
                          "wake-up for " + extension + " at " + clock + " on " + day, env);
    }
    if (*cancel) {
      const std::string day = date.empty() ? IsoDate(env.now()) : date;
      return QueueCommand(db,
                          {PBX_REQUEST_CANCEL_WAKEUP, extension, std::nullopt, day, std::nullopt},
                          "cancel the wake-up for " + extension + " on " + day, env);
    }
    if (*klass) {
      return QueueCommand(
          db, {PBX_REQUEST_SET_CLASS, extension, classDigit, std::nullopt, std::nullopt},
          "class " + classDigit + " for " + extension, env);
    }
    if (*close) {
      return QueueCommand(db, {PBX_REQUEST_CLOSE_PHONE, extension, {}, {}, {}},
                          "close the telephone " + extension, env);
    }
    if (*clear) {
      return QueueCommand(db, {PBX_REQUEST_CLEAR_METER, extension, {}, {}, {}},
                          "clear the meter pulses of " + extension, env);
    }
    if ((*calls || *events) && !std::filesystem::exists(db)) {
      env.err << "pbxhost: no database at " << db << " (give --db, or run the link first)\n";
      return 1;
    }
    if (*calls) {
      Store store(db);
      const std::string from = SinceText(since);
      PrintCalls(env.out, store.Calls(from.empty() ? std::nullopt : std::optional(from)), format);
      return 0;
    }
    if (*events) {
      Store store(db);
      PrintTimeline(env.out, store.Timeline());
      if (logLines > 0) {
        for (const auto& [at, text] : store.LogLines(logLines))
          env.out << (at ? *at : std::string("-")) << "  " << text << '\n';
      }
      return 0;
    }
    if (*demoCommand) return RunDemo(demo, env);
  } catch (const std::exception& e) {
    env.err << "pbxhost: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace pbx::host
