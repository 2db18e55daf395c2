// SPDX-License-Identifier: Apache-2.0
#include "host/cli/cli.h"

#include <filesystem>
#include <string_view>

#include "common/cli_parse.h"
#include "host/cli/command.h"
#include "host/exit_codes.h"
#include "host/link/settings.h"
#include "pbxdriver/pbxdriver_version.h"

namespace pbx::host {

namespace {

// The program's own options: --version, --config and --db. Options come from a
// file too (INI or TOML: `db = ...` at the top, `run`'s options under [run]); the
// command line wins. An unknown key is an error, so that a mistyped setting is not
// silently ignored. Set before the subcommands, which take it over.
void AddSettings(CLI::App& app, CliContext& cli) {
  app.set_version_flag("--version", "pbxhost " PBXDRIVER_VERSION_STRING);
  app.footer(exitcode::kHelpText);
  // At most one; none is reported after parsing, so that an unknown word is named as
  // such rather than as a missing subcommand.
  app.require_subcommand(0, 1);
  app.fallthrough();
  app.set_config("--config", kDefaultConfigFile,
                 "read options from this file; the command line overrides it (default: " +
                     std::string(kDefaultConfigFile) + " when it exists)");
  app.allow_config_extras(CLI::config_extras_mode::error);
  app.add_option("--db", cli.db, "SQLite database file")->capture_default_str();
}

// `serve` is `run` with the front desk on by default.
std::vector<const char*> ServeAsRun(int argc, const char* const* argv, bool& serve) {
  std::vector<const char*> args(argv, argv + argc);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word == "--db") {
      ++i;
    } else if (!word.empty() && word[0] != '-') {
      serve = word == "serve";
      if (serve) args[i] = "run";
      break;
    }
  }
  return args;
}

int RunChosen(const Commands& commands, CliEnvironment& env) {
  try {
    for (const Command& command : commands) {
      if (*command.app) return command.run();
    }
  } catch (const std::exception& e) {
    env.err << "pbxhost: " << e.what() << '\n';
    return exitcode::kFailure;
  }
  return exitcode::kOk;
}

}  // namespace

void AddDbOption(CLI::App* sub, CliContext& cli, const char* what) {
  sub->add_option("--db", cli.db, what)->capture_default_str();
  sub->footer(exitcode::kHelpText);
}

bool DatabaseThere(const CliContext& cli) {
  if (std::filesystem::exists(cli.db)) return true;
  cli.env.err << "pbxhost: no database at " << cli.db
              << "; start `pbxhost run` first or check --db\n";
  return false;
}

int Main(int argc, const char* const* argv, CliEnvironment& env) {
  CLI::App app{"A front-office host for the pbxdriver telephone-exchange driver.", "pbxhost"};
  CliContext cli{kDefaultDatabase, env};
  AddSettings(app, cli);
  Commands commands;
  AddRunCommand(app, cli, commands);
  AddQueueCommands(app, cli, commands);
  AddReportCommands(app, cli, commands);
  AddStatusCommand(app, cli, commands);
  AddUserCommand(app, cli, commands);
  AddDemoCommand(app, cli, commands);
  std::vector<const char*> args = ServeAsRun(argc, argv, cli.serve);
  if (const std::optional<int> ended = common::ParseCommandLine(app, static_cast<int>(args.size()),
                                                                args.data(), env.out, env.err))
    return *ended;
  if (app.get_subcommands().empty()) {
    env.err << "pbxhost: a subcommand is required: run, wakeup, cancel-wakeup, class, close, "
               "clear-meter, calls, events, status, demo or serve\nRun with --help for more "
               "information.\n";
    return exitcode::kUsage;
  }
  return RunChosen(commands, env);
}

}  // namespace pbx::host
