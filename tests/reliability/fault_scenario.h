// SPDX-License-Identifier: Apache-2.0
// The short run that every countdown fault is tried on: the link start, the login
// and the clock, two host commands (a wake-up call and a class change), four call
// records (one of more than an hour), a room status and an alarm; the host stops
// once every record is acknowledged and every command done. Each record and
// command has an extension of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "command_queue.h"
#include "e2e/sim_run.h"
#include "record_ledger.h"

namespace pbx::test {

class FaultScenario {
 public:
  FaultScenario();

  // Runs Run once, until the scenario is complete or kDeadlineMs have passed.
  std::int32_t Run();
  bool Complete() const { return run.exchange.held().empty() && commands.AllDone(); }

  // The trace file's name holds the directory, so its allocation has a size that
  // no message of the scenario has.
  static constexpr const char* kDirectory = "/srv/pbx-reliability";
  static constexpr std::int64_t kDeadlineMs = 3 * 60'000;

  SimRun run;
  RecordLedger ledger;
  CommandQueue commands;
  std::vector<pbxsim::Record> records;  // as held, in the order of their ids
};

}  // namespace pbx::test
