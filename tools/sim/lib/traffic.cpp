// SPDX-License-Identifier: Apache-2.0
#include "traffic.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "random.h"

namespace pbxsim {

namespace {

constexpr int64_t kMaxCallSeconds = 4 * 3600;

// Status codes an exchange reports for a room: two parts of three digits
// (cleaning states, minibar, occupancy).
constexpr std::array<std::string_view, 6> kRoomStatusCodes = {"001000", "002000", "003000",
                                                              "010001", "020005", "100002"};

// Alarm numbers 0 and 3 are the common, quiet ones; the rest raise an event.
constexpr std::array<uint8_t, 10> kAlarmNumbers = {0, 0, 0, 0, 3, 3, 3, 1, 2, 5};

struct Span {
  int64_t startMs;
  int64_t endMs;
};

// Calls the maker for each arrival of a Poisson process of the given hourly rate.
void ForEachArrival(Rng& rng, const Span& span, double perHour,
                    const std::function<void(int64_t)>& make) {
  if (perHour <= 0.0) return;
  const double meanGapMs = static_cast<double>(kMsPerHour) / perHour;
  for (double at = static_cast<double>(span.startMs) + rng.Exponential(meanGapMs);
       at < static_cast<double>(span.endMs); at += rng.Exponential(meanGapMs)) {
    make(static_cast<int64_t>(at));
  }
}

std::string RandomDigits(Rng& rng, int count) {
  std::string digits;
  for (int i = 0; i < count; ++i)
    digits.push_back(static_cast<char>('0' + rng.Below(10)));
  return digits;
}

std::string Room(Rng& rng, const TrafficProfile& profile) {
  const int floor = rng.Between(1, std::max(1, profile.floors));
  const int room = rng.Between(1, std::max(1, profile.roomsPerFloor));
  return std::to_string(floor * 100 + room);
}

// Mostly short calls, a long tail, and one in twenty over an hour.
int64_t CallSeconds(Rng& rng) {
  const uint32_t pick = rng.Below(100);
  double seconds = 0.0;
  if (pick < 70) {
    seconds = 5.0 + rng.Exponential(90.0);
  } else if (pick < 95) {
    seconds = 60.0 + rng.Exponential(600.0);
  } else {
    seconds = 3600.0 + rng.Exponential(1800.0);
  }
  return std::min(static_cast<int64_t>(seconds), kMaxCallSeconds);
}

struct Dialled {
  std::string number;
  int secondsPerPulse;
};

// The draws are made one statement at a time, so their order is the code's and not
// a compiler's choice of operand order: the digits after the first ones are drawn
// before them, as the stored traffic of every seed has it.
Dialled CalledNumber(Rng& rng) {
  const uint32_t pick = rng.Below(100);
  if (pick < 60) {
    const int length = rng.Between(6, 7);
    const std::string rest = RandomDigits(rng, length - 1);
    return {std::to_string(rng.Between(2, 9)) + rest, 60};
  }
  if (pick < 88) {
    const int length = rng.Between(9, 10);
    const std::string rest = RandomDigits(rng, length - 2);
    std::string number = "0";
    number += std::to_string(rng.Between(1, 9));
    return {number + rest, 20};
  }
  const int countryDigits = rng.Between(1, 3);
  const int subscriberDigits = rng.Between(7, 10);
  const std::string subscriber = RandomDigits(rng, subscriberDigits);
  const std::string country = RandomDigits(rng, countryDigits - 1);
  std::string number = "00";
  number += std::to_string(rng.Between(1, 9));
  number += country;
  number += subscriber;
  return {number, 6};
}

Record MakeCall(Rng& rng, const TrafficProfile& profile, int64_t startMs) {
  const int64_t seconds = CallSeconds(rng);
  const Dialled dialled = CalledNumber(rng);
  CallRecord call;
  call.start = DateTimeFromMs(startMs);
  call.durationHours = static_cast<int>(seconds / 3600);
  call.durationMinutes = static_cast<int>(seconds / 60 % 60);
  call.durationSeconds = static_cast<int>(seconds % 60);
  call.extension = Room(rng, profile);
  call.called = dialled.number;
  call.pulses = static_cast<uint16_t>(
      std::min<int64_t>(1 + seconds / dialled.secondsPerPulse + rng.Below(2), 0xFFFF));
  Record record = ToRecord(call);
  record.timeMs = startMs + seconds * kMsPerSecond;
  return record;
}

Record MakeRoomStatus(Rng& rng, const TrafficProfile& profile, int64_t atMs) {
  RoomStatus status;
  status.time = DateTimeFromMs(atMs);
  status.extension = Room(rng, profile);
  status.status = kRoomStatusCodes[rng.Below(kRoomStatusCodes.size())];
  Record record = ToRecord(status);
  record.timeMs = atMs;
  return record;
}

Record MakeAlarm(Rng& rng, const TrafficProfile& profile, int64_t atMs) {
  Alarm alarm;
  alarm.time = DateTimeFromMs(atMs);
  alarm.extension = Room(rng, profile);
  alarm.number = kAlarmNumbers[rng.Below(kAlarmNumbers.size())];
  alarm.secondForm = rng.Below(10) == 0;
  Record record = ToRecord(alarm);
  record.timeMs = atMs;
  return record;
}

Record MakeClassReport(Rng& rng, const TrafficProfile& profile, int64_t atMs) {
  ClassReport report;
  report.extension = Room(rng, profile);
  report.classNumber = static_cast<uint8_t>(rng.Below(8));
  Record record = ToRecord(report);
  record.timeMs = atMs;
  return record;
}

}  // namespace

std::vector<Record> GenerateTraffic(uint32_t seed, int64_t startMs, int64_t endMs,
                                    const TrafficProfile& profile) {
  Rng rng(seed);
  const Span span{startMs, endMs};
  std::vector<Record> records;
  ForEachArrival(rng, span, profile.callsPerHour,
                 [&](int64_t at) { records.push_back(MakeCall(rng, profile, at)); });
  ForEachArrival(rng, span, profile.roomStatusPerHour,
                 [&](int64_t at) { records.push_back(MakeRoomStatus(rng, profile, at)); });
  ForEachArrival(rng, span, profile.alarmsPerHour,
                 [&](int64_t at) { records.push_back(MakeAlarm(rng, profile, at)); });
  ForEachArrival(rng, span, profile.classReportsPerHour,
                 [&](int64_t at) { records.push_back(MakeClassReport(rng, profile, at)); });
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.timeMs < b.timeMs; });
  return records;
}

}  // namespace pbxsim
