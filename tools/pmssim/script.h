// SPDX-License-Identifier: Apache-2.0
// What pbxpmssim plays: steps at seconds after the link came alive, read from a
// small text file or generated for a day of a small hotel.
//
//   # seconds  record  arguments
//   0   GI 101 4711 Horvat,Ana HR     check-in: room, reservation, name, language
//   5   WR 101 063000                 wake-up: room, time (HHMM or HHMMSS), date optional
//   8   WC 101 063000                 wake-up clear
//   10  GC 102 101                    move: new room, old room
//   12  GN 102 Horvat,Ana-Marija EN   name or language change
//   20  GO 102 4711                   check-out: room, reservation
//   25  DS                            a database swap of the PMS's own
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pbx::pmssim {

struct Step {
  double at = 0;  // seconds after the link came alive
  std::string action;
  std::vector<std::string> args;
};

// nullopt with the reason in error, naming the line.
std::optional<std::vector<Step>> ParseScript(const std::string& text, std::string& error);
// A day of `rooms` rooms compressed into `seconds`: check-ins, wake-ups, a move,
// name changes and check-outs.
std::vector<Step> GenerateDay(int rooms, double seconds);

}  // namespace pbx::pmssim
