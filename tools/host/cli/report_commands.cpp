// SPDX-License-Identifier: Apache-2.0
// calls and events: what the database holds, printed.
#include <memory>

#include "common/check_options.h"
#include "common/cli_choice.h"
#include "host/checks.h"
#include "host/cli/command.h"
#include "host/cli/report.h"
#include "host/exit_codes.h"
#include "host/store/store.h"

namespace pbx::host {

using common::AddChoice;
using common::Choices;

namespace {

constexpr const char* kReadDb = "SQLite database file (never made here)";

const Choices<CallFormat> kFormats = {
    {"table", CallFormat::kTable}, {"csv", CallFormat::kCsv}, {"json", CallFormat::kJson}};

// The length test comes before std::stoi so that the number always fits an int. 1000000 has seven
// digits, so longer text is refused even when it is only zeros in front, such as 00000005. A sign
// or a space fails the digit test.
const CLI::Validator kLogCount(
    [](std::string& text) -> std::string {
      if (text.empty() || text.size() > 7 ||
          text.find_first_not_of("0123456789") != std::string::npos)
        return "not a number: '" + text + "' (give a count of lines, 0 to 1000000)";
      // 9999999 passes the tests above and is refused here; an empty result means accepted.
      return std::stoi(text) <= 1000000 ? "" : "at most 1000000 lines, not " + text;
    },
    "N", "count");

struct CallsOptions {
  std::string since;
  std::string until;
  std::string extension;
  CallFormat format = CallFormat::kTable;
};

// The cursor reads through the store's connection, so the store is declared first and destroyed
// last.
int PrintStoredCalls(const CliContext& cli, const CallsOptions& o) {
  if (!DatabaseThere(cli)) return exitcode::kNoInput;
  Store store(cli.db, StoreOpen::kExisting);
  // An empty extension becomes no value, so calls are not filtered by it.
  const CallFilter filter{SinceBound(o.since), UntilBound(o.until),
                          o.extension.empty() ? std::nullopt : std::optional(o.extension),
                          std::nullopt};
  CallCursor cursor(store.db(), filter, CallOrder::kByStart);
  StreamCalls(cli.env.out, cursor, o.format);
  return exitcode::kOk;
}

int PrintEvents(const CliContext& cli, int logLines) {
  if (!DatabaseThere(cli)) return exitcode::kNoInput;
  Store store(cli.db, StoreOpen::kExisting);
  StreamTimeline(cli.env.out, store);
  // With the default 0 the timeline is printed alone; a log line without a time gets "-".
  if (logLines > 0) {
    for (const auto& [at, text] : store.LogLines(logLines))
      cli.env.out << (at ? *at : std::string("-")) << "  " << text << '\n';
  }
  return exitcode::kOk;
}

}  // namespace

// The options are parsed after this function has returned, so their targets live in shared
// pointers that the callbacks hold too. The callbacks hold cli by reference, so it must outlive
// them.
void AddReportCommands(CLI::App& app, CliContext& cli, Commands& commands) {
  const auto o = std::make_shared<CallsOptions>();
  CLI::App* calls = app.add_subcommand("calls", "print the stored call records");
  AddDbOption(calls, cli, kReadDb);
  common::AddCallFilterOptions(calls, o->since, o->until, o->extension);
  AddChoice(calls, "--format", o->format, kFormats, "output format");
  commands.push_back({calls, [&cli, o] { return PrintStoredCalls(cli, *o); }});

  const auto logLines = std::make_shared<int>(0);
  CLI::App* events =
      app.add_subcommand("events", "print the stored records but calls, and the commands");
  AddDbOption(events, cli, kReadDb);
  events->add_option("--log", *logLines, "also print the last N operator log lines")
      ->check(kLogCount);
  commands.push_back({events, [&cli, logLines] { return PrintEvents(cli, *logLines); }});
}

}  // namespace pbx::host
