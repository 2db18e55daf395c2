// SPDX-License-Identifier: Apache-2.0
// Call records: one finished call from an extension.
#pragma once

#include <cstddef>

#include "link/message.h"
#include "pbxdriver/pbxdriver.h"
#include "records/record_answer.h"
#include "records/record_fields.h"

namespace pbx {

// Data bytes of a call record; it begins with the call's start (StampLayout).
struct CallRecordLayout {
  static constexpr std::size_t kDurationHours = 6;
  static constexpr std::size_t kDurationMinutes = 7;
  static constexpr std::size_t kDurationSeconds = 8;
  static constexpr std::size_t kExtension = 9;  // three packed bytes
  static constexpr std::size_t kPulses = 35;    // two bytes, little-endian
  static constexpr std::size_t kCalledNumber = 37;
  static constexpr std::size_t kCalledNumberBytes = 13;  // packed, up to 26 digits
  static constexpr std::size_t kBytes = kCalledNumber + kCalledNumberBytes;
};

// Checks the record's date and start time, logs it, posts it and answers the
// exchange; a call of an hour or more also goes to PACKET.LONG. A record with an
// impossible date or time is refused with a NACK and never reaches the host.
// The record holds CallRecordLayout::kBytes bytes at least (HandleRecord sees to
// that).
RecordResult HandleCallRecord(const HostInterface& host, const PbxMessage& message);

}  // namespace pbx
