// SPDX-License-Identifier: Apache-2.0
#include "pmssim/script.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace pbx::pmssim {
namespace {

// The arguments each action needs at least.
std::optional<std::size_t> MinimumArgs(const std::string& action) {
  if (action == "GI") return 2;
  if (action == "GO") return 1;
  if (action == "GC") return 2;
  if (action == "GN") return 2;
  if (action == "WR" || action == "WC") return 2;
  if (action == "DS") return 0;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<Step>> ParseScript(const std::string& text, std::string& error) {
  std::vector<Step> steps;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string at;
    if (!(words >> at)) continue;
    Step step;
    char* end = nullptr;
    step.at = std::strtod(at.c_str(), &end);
    if (end == at.c_str() || *end != '\0' || step.at < 0 || !(words >> step.action)) {
      error = "line " + std::to_string(number) + ": expected seconds and an action";
      return std::nullopt;
    }
    for (std::string arg; words >> arg;)
      step.args.push_back(arg);
    const auto minimum = MinimumArgs(step.action);
    if (!minimum || step.args.size() < *minimum) {
      error = "line " + std::to_string(number) + ": " + step.action +
              " is not an action or lacks arguments";
      return std::nullopt;
    }
    steps.push_back(std::move(step));
  }
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return a.at < b.at; });
  return steps;
}

std::vector<Step> GenerateDay(int rooms, double seconds) {
  static const char* kNames[] = {"Horvat,Ana", "Kovacic,Ivan", "Babic,Marija",
                                 "Novak,Luka", "Juric,Petra",  "Maric,Josip"};
  static const char* kLanguages[] = {"HR", "EN", "DE", "IT"};
  std::vector<Step> steps;
  const double slot = seconds / 10;
  for (int i = 0; i < rooms; ++i) {
    const std::string room = std::to_string(101 + i);
    const std::string reservation = std::to_string(5000 + i);
    const double offset = slot * i / std::max(rooms, 1);
    steps.push_back({offset, "GI", {room, reservation, kNames[i % 6], kLanguages[i % 4]}});
    if (i % 2 == 0) steps.push_back({slot * 2 + offset, "WR", {room, "0630"}});
    if (i % 4 == 0) steps.push_back({slot * 3 + offset, "WC", {room, "0630"}});
    if (i % 3 == 0) steps.push_back({slot * 4 + offset, "GN", {room, kNames[(i + 1) % 6]}});
  }
  const std::string moved = std::to_string(101 + rooms);
  if (rooms > 0) steps.push_back({slot * 5, "GC", {moved, "101"}});
  for (int i = 0; i < rooms; ++i) {
    const std::string room = i == 0 ? moved : std::to_string(101 + i);
    steps.push_back(
        {slot * 8 + slot * i / std::max(rooms, 1), "GO", {room, std::to_string(5000 + i)}});
  }
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return a.at < b.at; });
  return steps;
}

}  // namespace pbx::pmssim
