// SPDX-License-Identifier: Apache-2.0
// The PMS link's options of `pbxhost run`, one for each setting of the link and
// the engine (docs/pms.md has their meaning and defaults), so that each is also a
// key of the settings file (`--config`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/pms/pms_config.h"

namespace pbx::host {

void AddPmsOptions(CLI::App& run, PmsConfig& config);

// The texts the options take, read into the settings; each says what is wrong, or
// returns the value. Public for the tests.
//   commands:     "63:3,75"   (a code, and for 63 the class after a colon)
//   room status:  "101=maid:2", "101/002=minibar:COLA:1:250"
//   pairs:        "101=201" (room=extension), "4=BY" (wake-up status=AS)
std::optional<std::vector<pms::CommandTemplate>> ParseCommandList(std::string_view text,
                                                                  std::string& problem);
std::optional<pms::RoomStatusRule> ParseRoomStatusRule(std::string_view text, std::string& problem);
std::optional<std::pair<std::string, std::string>> ParsePair(std::string_view text,
                                                             std::string& problem);

}  // namespace pbx::host
