// SPDX-License-Identifier: Apache-2.0
// wakeup, cancel-wakeup, class, close, clear-meter: a command for the exchange,
// queued in the database of a running link, which sends it.
#include <memory>

#include "host/checks.h"
#include "host/cli/command.h"
#include "host/check_options.h"
#include "host/exit_codes.h"
#include "host/store/store.h"

namespace pbx::host {

namespace {

constexpr const char* kQueueDb = "SQLite database file of a running link (never made here)";

struct QueueOptions {
  std::string extension;
  std::string clock;
  std::string date;
  std::string classDigit;
  bool force = false;
};

int Queue(const CliContext& cli, const NewRequest& request, const std::string& what) {
  if (!DatabaseThere(cli)) return exitcode::kNoInput;
  Store store(cli.db, StoreOpen::kExisting);
  const std::int64_t id = store.Queue(request, cli.env.now());
  cli.env.out << "queued request " << id << ": " << what << " (a running link sends it)\n";
  return exitcode::kOk;
}

int QueueWakeup(const CliContext& cli, const QueueOptions& o) {
  const CivilTime now = cli.env.now();
  const std::string day = o.date.empty() ? NextDate(now, *ParseClock(o.clock)) : o.date;
  if (const std::string passed = WakeupPassed(now, day, o.clock); !o.force && !passed.empty()) {
    cli.env.err << "pbxhost: " << passed << "; give --force to queue it anyway\n";
    return exitcode::kDataError;
  }
  return Queue(cli, {PBX_REQUEST_SET_WAKEUP, o.extension, std::nullopt, day, o.clock},
               "wake-up for " + o.extension + " at " + o.clock + " on " + day);
}

int QueueCancel(const CliContext& cli, const QueueOptions& o) {
  const std::string day = o.date.empty() ? IsoDate(cli.env.now()) : o.date;
  return Queue(cli, {PBX_REQUEST_CANCEL_WAKEUP, o.extension, std::nullopt, day, std::nullopt},
               "cancel the wake-up for " + o.extension + " on " + day);
}

CLI::App* AddQueueCommand(CLI::App& app, CliContext& cli, const char* name, const char* what,
                          QueueOptions& o) {
  CLI::App* sub = app.add_subcommand(name, what);
  AddDbOption(sub, cli, kQueueDb);
  sub->add_option("EXT", o.extension, "extension")->required()->check(kExtension);
  return sub;
}

}  // namespace

void AddQueueCommands(CLI::App& app, CliContext& cli, Commands& commands) {
  const auto o = std::make_shared<QueueOptions>();
  CLI::App* wakeup = AddQueueCommand(app, cli, "wakeup", "queue a wake-up call", *o);
  wakeup->add_option("HH:MM", o->clock, "time of the call")->required()->check(kClock);
  wakeup->add_option("--date", o->date, "date of the call (default: the next HH:MM)")->check(kDate);
  wakeup->add_flag("--force", o->force, "queue it even when that time has passed");
  commands.push_back({wakeup, [&cli, o] { return QueueWakeup(cli, *o); }});

  CLI::App* cancel =
      AddQueueCommand(app, cli, "cancel-wakeup", "queue the cancelling of a wake-up call", *o);
  cancel->add_option("--date", o->date, "date of the call cancelled (default: today)")
      ->check(kDate);
  commands.push_back({cancel, [&cli, o] { return QueueCancel(cli, *o); }});

  CLI::App* klass =
      AddQueueCommand(app, cli, "class", "queue a change of the class of service", *o);
  klass->add_option("N", o->classDigit, "class of service, 0 to 9")->required()->check(kClassDigit);
  commands.push_back({klass, [&cli, o] {
                        return Queue(cli,
                                     {PBX_REQUEST_SET_CLASS, o->extension, o->classDigit,
                                      std::nullopt, std::nullopt},
                                     "class " + o->classDigit + " for " + o->extension);
                      }});

  CLI::App* close = AddQueueCommand(app, cli, "close", "queue the closing of a telephone", *o);
  commands.push_back({close, [&cli, o] {
                        return Queue(cli, {PBX_REQUEST_CLOSE_PHONE, o->extension, {}, {}, {}},
                                     "close the telephone " + o->extension);
                      }});

  CLI::App* clear =
      AddQueueCommand(app, cli, "clear-meter", "queue the clearing of the meter pulses", *o);
  commands.push_back({clear, [&cli, o] {
                        return Queue(cli, {PBX_REQUEST_CLEAR_METER, o->extension, {}, {}, {}},
                                     "clear the meter pulses of " + o->extension);
                      }});
}

}  // namespace pbx::host
