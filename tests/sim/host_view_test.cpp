// SPDX-License-Identifier: Apache-2.0
#include "sim/lib/host_view.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/lib/records.h"

namespace pbxsim {
namespace {

Record Call() {
  CallRecord call;
  call.start = {2007, 5, 17, 14, 32, 0};
  call.durationHours = 1;
  call.durationMinutes = 3;
  call.durationSeconds = 42;
  call.extension = "101";
  call.called = "0915551234";
  call.pulses = 300;
  return ToRecord(call);
}

Record SecondFormAlarm() {
  Record alarm = ToRecord(Alarm{{2024, 3, 10, 9, 5, 0}, "215", 7, true});
  return alarm;
}

TEST(SimHostView, EachRecordKind_GivesTheFieldsTheDriverHandsTheHost) {
  const DateTime at{2024, 3, 10, 9, 5, 0};
  const struct {
    const char* what;
    Record record;
    const char* expected;
  } cases[] = {
      {"call", Call(), "11,101,2007-05-17 14:32,3822,300,0915551234,"},
      {"room status", ToRecord(RoomStatus{at, "310", "123456"}),
       "21,310,2024-03-10 09:05,,,,123-456"},
      {"room status of three digits", ToRecord(RoomStatus{at, "310", "000"}),
       "21,310,2024-03-10 09:05,,,,000-"},
      {"alarm acknowledgement", ToRecord(RoomStatus{at, "310", "000000"}),
       "23,310,2024-03-10 09:05,,,,"},
      {"alarm", ToRecord(Alarm{at, "215", 7, false}), "22,215,2024-03-10 09:05,,,,A7"},
      {"alarm, second form: number 0", SecondFormAlarm(), "22,215,2024-03-10 09:05,,,,A0"},
      {"answered wake-up", ToRecord(WakeupStatus{at, "101", 3}), "28,101,2024-03-10 09:05,,,,B3"},
      {"other wake-up result", ToRecord(WakeupStatus{at, "101", 1}),
       "29,101,2024-03-10 09:05,,,,B1"},
      {"class report", ToRecord(ClassReport{"102", 5}), "13,102,,,,,5"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HostView(c.record), c.expected) << c.what;
}

TEST(SimHostView, NoRecordType_GivesNothing) {
  Record frame;
  frame.type = 0xE5;
  EXPECT_EQ(HostView(frame), "");
}

}  // namespace
}  // namespace pbxsim
