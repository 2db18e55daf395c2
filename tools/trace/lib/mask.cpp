// SPDX-License-Identifier: Apache-2.0
#include "mask.h"

#include <algorithm>

#include "frame/frame.h"
#include "sim/lib/records.h"

namespace pbxtrace {

namespace {

namespace type = pbxsim::type;

constexpr uint8_t kFiller = 0xF;
constexpr uint8_t kBlank = kBlankDigit - '0';
constexpr uint8_t kPasswordMask = '*';

enum class Part {
  kKeep,       // a date, time, duration, count or code in binary
  kExtension,  // an extension or room, packed
  kCalled,     // a called number, packed
  kStatus,     // a room-status code, packed; 000000 acknowledges an alarm and stays
  kUnknown,    // a field this reader does not know
};

struct Region {
  size_t from;
  size_t count;
  Part part;
};

struct Layout {
  Direction direction;
  uint8_t type;
  size_t size;
  std::span<const Region> regions;  // together they cover size bytes
};

constexpr Region kCall[] = {{0, 9, Part::kKeep},
                            {9, 3, Part::kExtension},
                            {12, 23, Part::kUnknown},
                            {35, 2, Part::kKeep},
                            {37, 13, Part::kCalled}};
constexpr Region kRoomEvent[] = {
    {0, 6, Part::kKeep}, {6, 3, Part::kExtension}, {9, 1, Part::kUnknown}, {10, 1, Part::kKeep}};
constexpr Region kRoomStatus[] = {
    {0, 6, Part::kKeep}, {6, 3, Part::kExtension}, {9, 1, Part::kUnknown}, {10, 3, Part::kStatus}};
constexpr Region kClassReport[] = {
    {0, 3, Part::kExtension}, {3, 14, Part::kUnknown}, {17, 1, Part::kKeep}};
constexpr Region kExtensionOnly[] = {{0, 3, Part::kExtension}};
constexpr Region kExtensionAndCode[] = {{0, 3, Part::kExtension}, {3, 2, Part::kKeep}};
constexpr Region kClock[] = {{0, 6, Part::kKeep}};

constexpr Direction RX = Direction::kReceived;
constexpr Direction TX = Direction::kTransmitted;

constexpr Layout kLayouts[] = {
    {RX, type::kCallRecord, pbxsim::kCallRecordSize, kCall},
    {RX, type::kAlarm, pbxsim::kAlarmSize, kRoomEvent},
    {RX, type::kAlarmSecondForm, pbxsim::kAlarmSize, kRoomEvent},
    {RX, type::kWakeupStatus, pbxsim::kWakeupStatusSize, kRoomEvent},
    {RX, type::kRoomStatus, pbxsim::kRoomStatusSize, kRoomStatus},
    {RX, type::kClassReport, pbxsim::kClassReportSize, kClassReport},
    {TX, type::kClassFollowUp, 3, kExtensionOnly},
    {TX, type::kClearMeter, 3, kExtensionOnly},
    {TX, type::kClosePhone, 3, kExtensionOnly},
    {TX, type::kCancelWakeup, 3, kExtensionOnly},
    {TX, type::kSetClass, 4, kExtensionAndCode},
    {TX, type::kSetWakeup, 5, kExtensionAndCode},
    {TX, type::kSetClock, 6, kClock},
};

uint8_t MaskByte(uint8_t b) {
  const uint8_t hi = b >> 4 == kFiller ? kFiller : kBlank;
  const uint8_t lo = (b & 0xF) == kFiller ? kFiller : kBlank;
  return static_cast<uint8_t>(hi << 4 | lo);
}

void MaskPart(Part part, std::span<uint8_t> field, const AnonymiseOptions& options) {
  switch (part) {
    case Part::kKeep:
      return;
    case Part::kExtension:
      if (!options.keepExtensions) MaskNumber(field, 0);
      return;
    case Part::kCalled:
      MaskNumber(field, options.keepLast);
      return;
    case Part::kStatus:
      if (std::any_of(field.begin(), field.end(), [](uint8_t b) { return b != 0; })) {
        MaskNumber(field, 0);
      }
      return;
    case Part::kUnknown:
      MaskNibbles(field);
      return;
  }
}

void MaskLayout(const Layout& layout, std::span<uint8_t> data, const AnonymiseOptions& options) {
  for (const Region& r : layout.regions) {
    // The class in the class set is one byte: its region was cut to fit.
    const size_t count = std::min(r.count, layout.size - std::min(layout.size, r.from));
    MaskPart(r.part, data.subspan(r.from, count), options);
  }
  MaskNibbles(data.subspan(layout.size));  // beyond the layout: anything
}

}  // namespace

void MaskNibbles(std::span<uint8_t> bytes) {
  for (uint8_t& b : bytes)
    b = MaskByte(b);
}

void MaskNumber(std::span<uint8_t> field, size_t keepLast) {
  size_t digits = 0;  // before the first F
  while (digits < field.size() * 2) {
    const uint8_t b = field[digits / 2];
    if ((digits % 2 == 0 ? b >> 4 : b & 0xF) == kFiller) break;
    ++digits;
  }
  const size_t kept = std::min(keepLast, digits);
  for (size_t i = 0; i < field.size() * 2; ++i) {
    if (i >= digits - kept && i < digits) continue;
    uint8_t& b = field[i / 2];
    const bool high = i % 2 == 0;
    if ((high ? b >> 4 : b & 0xF) == kFiller) continue;
    b = high ? static_cast<uint8_t>(kBlank << 4 | (b & 0x0F))
             : static_cast<uint8_t>((b & 0xF0) | kBlank);
  }
}

void MaskStray(std::span<uint8_t> bytes) {
  for (uint8_t& b : bytes) {
    if (b != pbxsim::kPreambleByte && b != pbxsim::kLinkStartByte) b = MaskByte(b);
  }
}

void MaskCallRecord(std::span<uint8_t> data, const AnonymiseOptions& options) {
  MaskLayout(kLayouts[0], data, options);
}

void MaskData(Direction direction, uint8_t t, std::span<uint8_t> data,
              const AnonymiseOptions& options) {
  if (direction == TX && t == type::kLogin) {
    std::fill(data.begin(), data.end(), kPasswordMask);
    return;
  }
  for (const Layout& layout : kLayouts) {
    if (layout.direction != direction || layout.type != t) continue;
    if (data.size() < layout.size) break;  // a short record: it cannot be read
    MaskLayout(layout, data, options);
    return;
  }
  MaskNibbles(data);
}

}  // namespace pbxtrace
