// SPDX-License-Identifier: Apache-2.0
#include "profiles.h"

namespace pbx::simapp {

namespace {

template <typename Range>
std::string JoinNames(const Range& entries) {
  std::string names;
  for (const auto& entry : entries) {
    if (!names.empty()) names += ", ";
    names += entry.name;
  }
  return names;
}

}  // namespace

std::optional<pbxsim::TrafficProfile> FindTrafficProfile(std::string_view name) {
  for (const TrafficEntry& entry : kTrafficProfiles)
    if (entry.name == name) return entry.profile;
  return std::nullopt;
}

std::optional<pbxsim::FaultProfile> FindFaultProfile(std::string_view name) {
  for (const FaultEntry& entry : kFaultProfiles)
    if (entry.name == name) return entry.profile;
  return std::nullopt;
}

std::string TrafficProfileNames() {
  return JoinNames(kTrafficProfiles);
}
std::string FaultProfileNames() {
  return JoinNames(kFaultProfiles);
}

pbxsim::TrafficProfile Scaled(pbxsim::TrafficProfile profile, double factor) {
  profile.callsPerHour *= factor;
  profile.roomStatusPerHour *= factor;
  profile.alarmsPerHour *= factor;
  profile.classReportsPerHour *= factor;
  return profile;
}

}  // namespace pbx::simapp
