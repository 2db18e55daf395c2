// SPDX-License-Identifier: Apache-2.0
// The subcommands of pbxhost: each file of cli/ adds its own to the program's
// CLI::App and hands back what runs it once the command line is parsed.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "host/cli/cli.h"

namespace pbx::host {

// What every subcommand shares: the database (--db, before or after the
// subcommand's name) and where it writes.
struct CliContext {
  std::string db;
  CliEnvironment& env;
  bool serve = false;  // `serve` was given: `run` with the front desk on
};

// A subcommand: its parsed App and what runs it; the result is an exit code.
struct Command {
  const CLI::App* app;
  std::function<int()> run;
};
using Commands = std::vector<Command>;

// Every subcommand takes --db too, so that its --help shows it.
void AddDbOption(CLI::App* sub, CliContext& cli, const char* what);

// Only `run` and the demo make a database; a command or report given a path
// where there is none (a mistyped --db) says so and writes nothing.
bool DatabaseThere(const CliContext& cli);

// The files of cli/, one group of subcommands each, in the order --help lists them.
void AddRunCommand(CLI::App& app, CliContext& cli, Commands& commands);
void AddQueueCommands(CLI::App& app, CliContext& cli, Commands& commands);
void AddReportCommands(CLI::App& app, CliContext& cli, Commands& commands);
void AddStatusCommand(CLI::App& app, CliContext& cli, Commands& commands);
void AddUserCommand(CLI::App& app, CliContext& cli, Commands& commands);
void AddDemoCommand(CLI::App& app, CliContext& cli, Commands& commands);

}  // namespace pbx::host
