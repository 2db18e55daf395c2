// SPDX-License-Identifier: Apache-2.0
// A generator of plausible hotel traffic: what an exchange would have stored over a
// stretch of time. The same seed, range and profile always give the same records.
//
// Each kind of record arrives as a Poisson process at its own hourly rate. Extensions
// are rooms: floor number then room number, 101 to 450 with the default profile. Call
// records have short durations mostly, with a long tail and some calls over an hour;
// the dialled number is local (6 or 7 digits), national (9 or 10 digits, starting 0) or
// international (starting 00), and the meter pulses grow with the duration and the
// distance. Records come sorted by Record::timeMs, the moment the exchange makes them:
// for a call its end (a call starts within the range, it may end after it), for the
// others their timestamp. Ids are left 0; Exchange::Hold assigns them.
#pragma once

#include <cstdint>
#include <vector>

#include "records.h"

namespace pbxsim {

struct TrafficProfile {
  double callsPerHour = 30.0;
  double roomStatusPerHour = 6.0;
  double alarmsPerHour = 1.0;
  double classReportsPerHour = 1.0;
  int floors = 4;
  int roomsPerFloor = 50;
};

std::vector<Record> GenerateTraffic(uint32_t seed, int64_t startMs, int64_t endMs,
                                    const TrafficProfile& profile);

}  // namespace pbxsim
