// SPDX-License-Identifier: Apache-2.0
#include "sim/lib/traffic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "frame/frame.h"

namespace pbxsim {
namespace {

const int64_t kStart = MsFromDateTime({2024, 3, 10, 0, 0, 0});
const int64_t kDay = kMsPerDay;

bool SameRecords(const std::vector<Record>& a, const std::vector<Record>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Record& x, const Record& y) {
    return x.type == y.type && x.data == y.data && x.timeMs == y.timeMs;
  });
}

std::string Digits(const Record& record, size_t at, size_t size) {
  return UnpackDigits(std::span<const uint8_t>(record.data).subspan(at, size));
}

bool IsRoom(const std::string& extension) {
  if (extension.size() != 3) return false;
  const int number = std::stoi(extension);
  return number / 100 >= 1 && number / 100 <= 4 && number % 100 >= 1 && number % 100 <= 50;
}

TEST(SimTraffic, Generate_SameSeed_SameRecords) {
  const TrafficProfile profile;
  const std::vector<Record> first = GenerateTraffic(42, kStart, kStart + kDay, profile);
  EXPECT_TRUE(SameRecords(GenerateTraffic(42, kStart, kStart + kDay, profile), first));
  EXPECT_FALSE(SameRecords(GenerateTraffic(43, kStart, kStart + kDay, profile), first));
}

TEST(SimTraffic, Generate_Day_RatesRoughlyHonoured) {
  const TrafficProfile profile;
  std::map<uint8_t, int> counts;
  for (const Record& record : GenerateTraffic(1, kStart, kStart + kDay, profile)) {
    ++counts[record.type == type::kAlarmSecondForm ? type::kAlarm : record.type];
  }
  const std::pair<uint8_t, double> expected[] = {
      {type::kCallRecord, profile.callsPerHour * 24},
      {type::kRoomStatus, profile.roomStatusPerHour * 24},
      {type::kAlarm, profile.alarmsPerHour * 24},
      {type::kClassReport, profile.classReportsPerHour * 24},
  };
  for (const auto& [packetType, mean] : expected) {
    EXPECT_GT(counts[packetType], mean * 0.5) << int{packetType};
    EXPECT_LT(counts[packetType], mean * 1.5) << int{packetType};
  }
}

TEST(SimTraffic, Generate_Week_PlausibleWellFormedRecords) {
  const std::vector<Record> records = GenerateTraffic(3, kStart, kStart + 7 * kDay, {});
  ASSERT_GT(records.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(records.begin(), records.end(),
                             [](const Record& a, const Record& b) { return a.timeMs < b.timeMs; }));
  int overAnHour = 0;
  std::map<char, int> numberKinds;  // 'l'ocal, 'n'ational, 'i'nternational
  for (const Record& record : records) {
    EXPECT_EQ(record.id, 0u);
    switch (record.type) {
      case type::kCallRecord: {
        ASSERT_EQ(record.data.size(), kCallRecordSize);
        const DateTime start{record.data[2] | record.data[3] << 8,
                             record.data[1],
                             record.data[0],
                             record.data[4],
                             record.data[5],
                             0};
        EXPECT_GE(MsFromDateTime(start), kStart - kMsPerMinute);
        EXPECT_LT(MsFromDateTime(start), kStart + 7 * kDay);
        EXPECT_TRUE(IsRoom(Digits(record, 9, 3)));
        EXPECT_LT(record.data[7], 60);
        EXPECT_LT(record.data[8], 60);
        if (record.data[6] > 0) ++overAnHour;
        EXPECT_GE(record.data[35] | record.data[36] << 8, 1);
        const std::string called = Digits(record, 37, 13);
        ASSERT_GE(called.size(), 6u);
        if (called.starts_with("00")) {
          ++numberKinds['i'];
        } else if (called.starts_with("0")) {
          EXPECT_TRUE(called.size() == 9 || called.size() == 10) << called;
          ++numberKinds['n'];
        } else {
          EXPECT_TRUE(called.size() == 6 || called.size() == 7) << called;
          ++numberKinds['l'];
        }
        break;
      }
      case type::kRoomStatus:
        ASSERT_EQ(record.data.size(), kRoomStatusSize);
        EXPECT_TRUE(IsRoom(Digits(record, 6, 3)));
        EXPECT_EQ(Digits(record, 10, 3).size(), 6u);
        break;
      case type::kAlarm:
      case type::kAlarmSecondForm:
        ASSERT_EQ(record.data.size(), kAlarmSize);
        EXPECT_TRUE(IsRoom(Digits(record, 6, 3)));
        break;
      case type::kClassReport:
        ASSERT_EQ(record.data.size(), kClassReportSize);
        EXPECT_TRUE(IsRoom(Digits(record, 0, 3)));
        break;
      default:
        ADD_FAILURE() << "unexpected type " << int{record.type};
    }
  }
  EXPECT_GT(overAnHour, 0);
  EXPECT_GT(numberKinds['l'], numberKinds['n']);
  EXPECT_GT(numberKinds['n'], numberKinds['i']);
  EXPECT_GT(numberKinds['i'], 0);
}

TEST(SimTraffic, Generate_ZeroRatesOrEmptyRange_NoRecords) {
  TrafficProfile none;
  none.callsPerHour = none.roomStatusPerHour = none.alarmsPerHour = none.classReportsPerHour = 0;
  EXPECT_TRUE(GenerateTraffic(1, kStart, kStart + kDay, none).empty());
  EXPECT_TRUE(GenerateTraffic(1, kStart, kStart, {}).empty());
}

}  // namespace
}  // namespace pbxsim
