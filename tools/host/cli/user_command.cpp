// SPDX-License-Identifier: Apache-2.0
// user add: a user of the front desk, with a password asked for twice.
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "common/cli_choice.h"
#include "host/cli/command.h"
#include "host/desk/accounts.h"
#include "host/exit_codes.h"

namespace pbx::host {

using common::AddChoice;
using common::Choices;

namespace {

const Choices<Role> kRoles = {{"desk", Role::kDesk}, {"manager", Role::kManager}};

// A new password, asked twice without echo on a terminal; read as one line from a
// pipe (for scripts). Empty when the two differ or nothing came.
std::string AskPassword(const std::string& name, CliEnvironment& env) {
  if (isatty(STDIN_FILENO) == 0) {
    std::string line;
    std::getline(std::cin, line);
    return line;
  }
  termios saved{};
  tcgetattr(STDIN_FILENO, &saved);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::string first;
  std::string second;
  env.err << "password for " << name << ": " << std::flush;
  std::getline(std::cin, first);
  env.err << "\nagain: " << std::flush;
  std::getline(std::cin, second);
  env.err << '\n';
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (first != second) {
    env.err << "pbxhost: the two passwords differ\n";
    return {};
  }
  return first;
}

struct UserOptions {
  std::string name;
  Role role = Role::kDesk;
  std::string file = kDefaultUsersPath;
};

int AddUser(const UserOptions& o, CliEnvironment& env) {
  Accounts accounts = std::filesystem::exists(o.file) ? Accounts::Load(o.file) : Accounts();
  const std::string password = AskPassword(o.name, env);
  if (const std::string problem = PasswordProblem(password); !problem.empty()) {
    env.err << "pbxhost: " << problem << '\n';
    return exitcode::kDataError;
  }
  accounts.Set(o.name, o.role, password);
  accounts.Save(o.file);
  env.out << "user " << o.name << " (" << RoleName(o.role) << ") saved in " << o.file << '\n';
  return exitcode::kOk;
}

}  // namespace

void AddUserCommand(CLI::App& app, CliContext& cli, Commands& commands) {
  CLI::App* user = app.add_subcommand("user", "the users of the front desk");
  user->footer(exitcode::kHelpText);
  user->require_subcommand(1);
  CLI::App* add = user->add_subcommand("add", "add a user or give one a new password");
  add->footer(exitcode::kHelpText);
  const auto o = std::make_shared<UserOptions>();
  add->add_option("NAME", o->name, "user name")
      ->required()
      ->check(
          CLI::Validator([](std::string& text) { return UserNameProblem(text); }, "NAME", "user"));
  AddChoice(add, "--role", o->role, kRoles, "desk: wake-ups, rooms, calls; manager: also commands");
  add->add_option("--users", o->file, "the users file")->capture_default_str();
  commands.push_back({add, [&cli, o] { return AddUser(*o, cli.env); }});
}

}  // namespace pbx::host
