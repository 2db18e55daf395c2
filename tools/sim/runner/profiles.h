// SPDX-License-Identifier: Apache-2.0
// Named traffic and fault profiles for the simulator's command line and the demo.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sim/lib/faults.h"
#include "sim/lib/traffic.h"

namespace pbx::simapp {

struct TrafficEntry {
  std::string_view name;
  std::string_view description;
  pbxsim::TrafficProfile profile;
};

struct FaultEntry {
  std::string_view name;
  std::string_view description;
  pbxsim::FaultProfile profile;
};

inline constexpr TrafficEntry kTrafficProfiles[] = {
    {"quiet",
     "a small guest house at night",
     {.callsPerHour = 4.0,
      .roomStatusPerHour = 1.0,
      .alarmsPerHour = 0.2,
      .classReportsPerHour = 0.2,
      .floors = 2,
      .roomsPerFloor = 20}},
    {"hotel",
     "a 200-room hotel on a weekday",
     {.callsPerHour = 30.0,
      .roomStatusPerHour = 6.0,
      .alarmsPerHour = 1.0,
      .classReportsPerHour = 1.0,
      .floors = 4,
      .roomsPerFloor = 50}},
    {"busy",
     "a conference hotel at check-in time",
     {.callsPerHour = 240.0,
      .roomStatusPerHour = 60.0,
      .alarmsPerHour = 6.0,
      .classReportsPerHour = 6.0,
      .floors = 8,
      .roomsPerFloor = 60}},
};

// Rates per bit, byte, frame or received frame; see pbxsim::FaultProfile.
inline constexpr FaultEntry kFaultProfiles[] = {
    {"none", "a clean line", {}},
    {"noisy",
     "a bit error now and then, both directions",
     {.bitErrorRate = 2e-5, .applyToReceived = true}},
    {"lossy",
     "lost and extra bytes, frames cut short",
     {.dropRate = 2e-4, .extraRate = 2e-4, .cutFrameRate = 0.01}},
    {"flaky",
     "an exchange that goes silent now and then, and restarts",
     {.silenceRate = 0.01, .silenceMs = 4000, .restartRate = 0.002}},
    {"hostile",
     "all of the above, and more of it",
     {.bitErrorRate = 1e-4,
      .dropRate = 5e-4,
      .extraRate = 5e-4,
      .cutFrameRate = 0.02,
      .silenceRate = 0.02,
      .silenceMs = 4000,
      .restartRate = 0.005,
      .applyToReceived = true}},
    {"lost-acks",
     "the driver's answers lost on the line now and then: records come again",
     {.lostAnswerRate = 0.25}},
};

std::optional<pbxsim::TrafficProfile> FindTrafficProfile(std::string_view name);
std::optional<pbxsim::FaultProfile> FindFaultProfile(std::string_view name);
// "quiet, hotel, busy": for option help texts.
std::string TrafficProfileNames();
std::string FaultProfileNames();

// The profile with every hourly rate multiplied by factor.
pbxsim::TrafficProfile Scaled(pbxsim::TrafficProfile profile, double factor);

}  // namespace pbx::simapp
