// SPDX-License-Identifier: Apache-2.0
// The short records about rooms and extensions: alarms (two forms), wake-up
// results, room status or the acknowledgement of an alarm, and the class of
// service of an extension.
//
// Their content is never checked: each is logged, handed to the host and
// acknowledged whatever its date and numbers, and an impossible date reaches the
// host as an invalid date-time. Each record holds its layout's kBytes bytes at
// least (HandleRecord refuses a shorter one before a decoder sees it).
#pragma once

#include <cstddef>

#include "link/message.h"
#include "pbxdriver/pbxdriver.h"
#include "records/record_answer.h"
#include "records/record_fields.h"

namespace pbx {

// Alarms, wake-up results and room status begin with their date-time
// (StampLayout), then the room's extension.
struct AlarmLayout {
  static constexpr std::size_t kRoom = 6;  // three packed bytes
  static constexpr std::size_t kNumber = 10;
  static constexpr std::size_t kBytes = 11;
};
struct WakeupStatusLayout {
  static constexpr std::size_t kRoom = 6;
  static constexpr std::size_t kStatus = 10;  // 3: the call was answered
  static constexpr std::size_t kBytes = 11;
};
struct RoomStatusLayout {
  static constexpr std::size_t kRoom = 6;
  static constexpr std::size_t kStatusDigits = 10;  // three packed bytes: two parts of three digits
  static constexpr std::size_t kStatusDigitBytes = 3;
  static constexpr std::size_t kStatusPart = 3;  // digits in each of the two parts
  static constexpr std::size_t kBytes = 13;
};
struct ClassReportLayout {
  static constexpr std::size_t kExtension = 0;  // three packed bytes
  static constexpr std::size_t kClass = 17;
  static constexpr std::size_t kBytes = 18;
};

RecordResult HandleAlarm(const HostInterface& host, const PbxMessage& message);
// The second form of an alarm carries no number of its own: it is alarm 0. Its
// number byte is cleared in the message, which then goes on as the previous
// message, so a repeat is compared with the cleared byte.
RecordResult HandleSecondFormAlarm(const HostInterface& host, PbxMessage& message);
RecordResult HandleWakeupStatus(const HostInterface& host, const PbxMessage& message);
RecordResult HandleRoomStatus(const HostInterface& host, const PbxMessage& message);
RecordResult HandleClassReport(const HostInterface& host, const PbxMessage& message);

}  // namespace pbx
