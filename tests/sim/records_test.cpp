// SPDX-License-Identifier: Apache-2.0
#include "sim/lib/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frame/frame.h"

namespace pbxsim {
namespace {

using ::testing::Each;
using ::testing::ElementsAreArray;

using Bytes = std::vector<uint8_t>;

Bytes Slice(const Bytes& data, size_t from, size_t to) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
               data.begin() + static_cast<std::ptrdiff_t>(to));
}

const DateTime kMay17 = {2007, 5, 17, 14, 32, 0};

TEST(SimRecords, CallRecord_KnownCall_GivesByteLayout) {
  CallRecord call;
  call.start = kMay17;
  call.durationMinutes = 3;
  call.durationSeconds = 42;
  call.extension = "101";
  call.called = "0038512345678";
  call.pulses = 300;
  const Record record = ToRecord(call);

  EXPECT_EQ(record.type, 0x01);
  ASSERT_EQ(record.data.size(), 50u);
  EXPECT_THAT(Slice(record.data, 0, 12),
              ElementsAreArray<uint8_t>(
                  {0x11, 0x05, 0xD7, 0x07, 0x0E, 0x20, 0x00, 0x03, 0x2A, 0x10, 0x1F, 0xFF}));
  EXPECT_THAT(Slice(record.data, 12, 28), Each(0x00));
  EXPECT_THAT(Slice(record.data, 28, 35), Each(0xFF));
  EXPECT_THAT(Slice(record.data, 35, 37), ElementsAreArray<uint8_t>({0x2C, 0x01}));
  EXPECT_THAT(Slice(record.data, 37, 50),
              ElementsAreArray<uint8_t>(
                  {0x00, 0x38, 0x51, 0x23, 0x45, 0x67, 0x8F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(record.timeMs, 1179412320000);
}

TEST(SimRecords, CallRecord_CalledNumberLongerThanField_KeepsTwentySixDigits) {
  CallRecord call;
  call.start = kMay17;
  call.extension = "101";
  call.called = std::string(26, '9') + "1";
  const Record record = ToRecord(call);
  EXPECT_THAT(Slice(record.data, 37, 50), Each(0x99));
  EXPECT_EQ(UnpackDigits(Slice(record.data, 37, 50)), std::string(26, '9'));
}

TEST(SimRecords, RoomRecords_Built_GiveTypeAndByteLayout) {
  const DateTime when = {2024, 12, 19, 5, 48, 0};
  const Bytes head = {0x13, 0x0C, 0xE8, 0x07, 0x05, 0x30, 0x23, 0x4F, 0xFF, 0x00};
  struct Case {
    Record record;
    uint8_t type;
    Bytes tail;
  };
  const Case cases[] = {
      {ToRecord(RoomStatus{when, "234", "000001"}), 0x07, {0x00, 0x00, 0x01}},
      {ToRecord(RoomStatus{when, "234", "123"}), 0x07, {0x12, 0x3F, 0xFF}},
      {ToRecord(Alarm{when, "234", 5, false}), 0x06, {0x05}},
      {ToRecord(Alarm{when, "234", 5, true}), 0x0D, {0x05}},
      {ToRecord(WakeupStatus{when, "234", 3}), 0x0A, {0x03}},
  };
  for (const Case& c : cases) {
    Bytes expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(c.record.type, c.type);
    EXPECT_THAT(c.record.data, ElementsAreArray(expected)) << "type " << int{c.type};
  }
}

TEST(SimRecords, ClassReport_Built_GivesExtensionAndClassAtTheEnd) {
  const Record record = ToRecord(ClassReport{"101", 5});
  EXPECT_EQ(record.type, 0x04);
  ASSERT_EQ(record.data.size(), 18u);
  EXPECT_THAT(Slice(record.data, 0, 3), ElementsAreArray<uint8_t>({0x10, 0x1F, 0xFF}));
  EXPECT_THAT(Slice(record.data, 3, 17), Each(0x00));
  EXPECT_EQ(record.data[17], 5);
}

TEST(SimRecords, DateTimeFromMs_KnownInstants_GiveCalendar) {
  const std::pair<int64_t, DateTime> cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {1179412320000, kMay17},
      {1709251199000, {2024, 2, 29, 23, 59, 59}},
      {-1, {1969, 12, 31, 23, 59, 59}},
      {-2203891200000, {1900, 3, 1, 0, 0, 0}},
  };
  for (const auto& [ms, when] : cases) {
    EXPECT_EQ(DateTimeFromMs(ms), when) << ms;
    if (ms % 1000 == 0) {
      EXPECT_EQ(MsFromDateTime(when), ms) << ms;
    }
  }
}

TEST(SimRecords, DateTime_EveryDayOfFourCenturies_RoundTrips) {
  const int64_t first = MsFromDateTime({1900, 1, 1, 0, 0, 0});
  DateTime previous = DateTimeFromMs(first - kMsPerDay);
  for (int64_t day = 0; day < 146097; ++day) {
    const int64_t ms = first + day * kMsPerDay + 12 * kMsPerHour;
    const DateTime when = DateTimeFromMs(ms);
    ASSERT_EQ(MsFromDateTime(when), ms);
    ASSERT_GE(when.day, 1);
    ASSERT_LE(when.day, DaysInMonth(when.year, when.month));
    ASSERT_TRUE(when.day == previous.day + 1 || when.day == 1) << when.year << "-" << when.month;
    previous = when;
  }
}

}  // namespace
}  // namespace pbxsim
