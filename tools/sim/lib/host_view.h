// SPDX-License-Identifier: Apache-2.0
// A record as a front office stores it once the driver has decoded it: the fields
// the post callback hands over, one comma-separated line, so that what the exchange
// counts as acknowledged can be compared with what a host wrote down.
//
//   kind,extension,time,duration_s,meter_pulses,number,status
//
// kind is the driver's kind code (11 call, 13 class, 21 room status, 22 alarm, 23
// alarm acknowledgement, 28 answered wake-up, 29 other wake-up result); time is the
// record's own date-time "YYYY-MM-DD HH:MM" (none for a class report); duration_s,
// meter_pulses and number belong to calls; status is "first-second" of a room status,
// the alarm code "A<n>" (0 for the alarm's second form), the wake-up code "B<n>" or
// the class number. Fields a kind does not have are empty.
#pragma once

#include <string>

#include "records.h"

namespace pbxsim {

// Empty for a packet type that is no record.
std::string HostView(const Record& record);

}  // namespace pbxsim
