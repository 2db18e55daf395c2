// SPDX-License-Identifier: Apache-2.0
// wakeup, cancel-wakeup, class, close, clear-meter: a command for a site's
// exchange, queued at the centre; a running pbxhub publishes it to the site.
#include <memory>

#include "cli_options.h"
#include "exit_codes.h"
#include "host/checks.h"
#include "payload.h"
#include "pbxdriver/pbxdriver.h"
#include "store.h"
#include "subcommands.h"

namespace pbx::hub {

namespace {

struct Target {
  std::string site;
  std::string extension;
  std::string clock;
  std::string date;
  std::string classDigit;
  bool force = false;
};

int Queue(const HubCli& cli, const Command& command, const std::string& what, bool force) {
  PgConnection connection(cli.db.conninfo);
  if (const int refused = CheckSchema(connection, cli.env); refused != exitcode::kOk)
    return refused;
  // A site never heard from is most likely a typo: its command would wait for ever.
  if (!force && !SiteKnown(connection, command.site)) {
    cli.env.err << "pbxhub: the centre has never heard from the site " << command.site
                << " (no status, no row); check the name in `pbxhub sites`, or give --force to "
                   "queue it for a site still to come (it waits until the site is online)\n";
    return exitcode::kDataError;
  }
  const std::string id = InsertCommand(connection, command);
  cli.env.out << id << '\n';
  cli.env.err << "pbxhub: queued " << what << " for " << command.site
              << " (a running pbxhub publishes it)\n";
  return exitcode::kOk;
}

// Without --date the site takes the day by its own clock (the next HH:MM there,
// today there): a chain's hotels need not share the centre's time zone.
int QueueWakeup(const HubCli& cli, const Target& t) {
  std::optional<std::string> day;
  if (!t.date.empty()) {
    if (const std::string passed = host::WakeupPassed(cli.env.now(), t.date, t.clock);
        !passed.empty()) {
      cli.env.err << "pbxhub: " << passed << '\n';
      return exitcode::kDataError;
    }
    day = t.date;
  }
  return Queue(
      cli,
      {{}, t.site, std::nullopt, PBX_REQUEST_SET_WAKEUP, t.extension, std::nullopt, day, t.clock},
      "a wake-up for " + t.extension + " at " + t.clock +
          (day ? " on " + *day : " (the next at the site's clock)"),
      t.force);
}

int QueueCancel(const HubCli& cli, const Target& t) {
  const std::optional<std::string> day =
      t.date.empty() ? std::nullopt : std::optional<std::string>(t.date);
  return Queue(
      cli,
      {{},
       t.site,
       std::nullopt,
       PBX_REQUEST_CANCEL_WAKEUP,
       t.extension,
       std::nullopt,
       day,
       std::nullopt},
      "cancelling the wake-up for " + t.extension + (day ? " on " + *day : " today at the site"),
      t.force);
}

// One of the queue's subcommands, with the site, the extension and --force.
CLI::App* AddTarget(CLI::App& app, HubCli& cli, const char* name, const char* what, Target& t) {
  CLI::App* command = app.add_subcommand(name, what);
  AddDb(command, cli.db);
  command->add_option("--site", t.site, "the site's name")->required()->check(kSite);
  command->add_option("EXT", t.extension, "extension")->required()->check(kExtension);
  command->add_flag("--force", t.force, "queue it even for a site the centre has never heard from");
  return command;
}

}  // namespace

void AddQueueCommands(CLI::App& app, HubCli& cli, Subcommands& subcommands) {
  const auto t = std::make_shared<Target>();
  CLI::App* wakeup = AddTarget(app, cli, "wakeup", "queue a wake-up call at a site", *t);
  wakeup->add_option("HH:MM", t->clock, "time of the call")->required()->check(kClock);
  wakeup
      ->add_option("--date", t->date,
                   "date of the call (default: the next HH:MM by the site's clock)")
      ->check(kDate);
  subcommands.push_back({wakeup, [&cli, t] { return QueueWakeup(cli, *t); }});

  CLI::App* cancel =
      AddTarget(app, cli, "cancel-wakeup", "queue the cancelling of a wake-up call at a site", *t);
  cancel->add_option("--date", t->date, "date of the call cancelled (default: today at the site)")
      ->check(kDate);
  subcommands.push_back({cancel, [&cli, t] { return QueueCancel(cli, *t); }});

  CLI::App* klass = AddTarget(app, cli, "class", "queue a change of the class of service", *t);
  klass->add_option("N", t->classDigit, "class of service, 0 to 9")->required()->check(kClassDigit);
  subcommands.push_back({klass, [&cli, t] {
                           return Queue(cli,
                                        {{},
                                         t->site,
                                         std::nullopt,
                                         PBX_REQUEST_SET_CLASS,
                                         t->extension,
                                         t->classDigit,
                                         {},
                                         {}},
                                        "class " + t->classDigit + " for " + t->extension,
                                        t->force);
                         }});

  CLI::App* close = AddTarget(app, cli, "close", "queue the closing of a telephone", *t);
  subcommands.push_back(
      {close, [&cli, t] {
         return Queue(
             cli, {{}, t->site, std::nullopt, PBX_REQUEST_CLOSE_PHONE, t->extension, {}, {}, {}},
             "closing the telephone " + t->extension, t->force);
       }});

  CLI::App* clear =
      AddTarget(app, cli, "clear-meter", "queue the clearing of the meter pulses", *t);
  subcommands.push_back(
      {clear, [&cli, t] {
         return Queue(
             cli, {{}, t->site, std::nullopt, PBX_REQUEST_CLEAR_METER, t->extension, {}, {}, {}},
             "clearing the meter pulses of " + t->extension, t->force);
       }});
}

}  // namespace pbx::hub
