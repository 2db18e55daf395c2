// SPDX-License-Identifier: Apache-2.0
#include "control/request_packets.h"

#include <algorithm>

#include "core/log.h"
#include "core/ole_datetime.h"
#include "core/slot_text.h"
#include "core/texts.h"
#include "link/digits.h"
#include "link/packet_types.h"
#include "platform/platform.h"

namespace pbx {
namespace {

// --- Data bytes ---------------------------------------------------------------

bool NoData(const RequestSource&, RequestData&) {
  return true;
}

bool PackExtension(const RequestSource& s, RequestData& data) {
  data.Add(EncodeDigits(FieldText(s.slot.extension)));
  return true;
}

// The class byte is the code of the class digit minus 0x30 ('3' gives 3).
bool ExtensionAndClass(const RequestSource& s, RequestData& data) {
  data.Add(EncodeDigits(FieldText(s.slot.extension)));
  const std::string_view cls = FieldText(s.slot.classValue);
  const unsigned first = cls.empty() ? 0u : static_cast<unsigned char>(cls.front());
  data.Add(static_cast<std::uint8_t>(first - 0x30u));
  return true;
}

// Hour and minute as plain bytes. A wake-up time that is not a date-time has no
// hour to send: guessing bytes would set a wrong wake-up call, so it is refused.
bool ExtensionAndWakeupTime(const RequestSource& s, RequestData& data) {
  const DateParts time = PartsOf(s.slot.wakeupTime);
  if (time.hour < 0 || time.minute < 0) {
    Log(s.host, s.now, texts::kInvalidWakeupTime, SlotText(FieldText(s.slot.extension)).c_str());
    return false;
  }
  data.Add(EncodeDigits(FieldText(s.slot.extension)));
  data.Add(static_cast<std::uint8_t>(time.hour));
  data.Add(static_cast<std::uint8_t>(time.minute));
  return true;
}

// The password, left-aligned in ten bytes and filled with blanks. One that does
// not fit the field, or holds more than printable ASCII, is reported (never
// shown) and its first ten characters are sent as they are.
bool HostPassword(const RequestSource& s, RequestData& data) {
  // Ten bytes are all that is ever sent; the length read tells a longer one.
  char setting[kHostPasswordLength + 1];
  const std::size_t length = Sys().environment(kHostPasswordSetting, setting, sizeof setting);
  const std::string_view password =
      length == kNotSet ? std::string_view()
                        : std::string_view(setting, std::min(length, kHostPasswordLength));
  bool printable = true;
  for (const char c : password)
    printable = printable && c >= 0x20 && c <= 0x7E;
  if (!printable || (length != kNotSet && length > kHostPasswordLength)) {
    Log(s.host, s.now, texts::kPasswordTooLong);
  }
  for (const char c : password)
    data.Add(static_cast<std::uint8_t>(c));
  while (data.size < kHostPasswordLength)
    data.Add(std::uint8_t{' '});
  return true;
}

bool Clock(const RequestSource& s, RequestData& data) {
  data = ClockData(s.now);
  return true;
}

// --- Announcing lines ---------------------------------------------------------

template <const auto& Line>
void Plain(const RequestSource& s) {
  Log(s.host, s.now, Line);
}

template <const auto& Line>
void WithExtension(const RequestSource& s) {
  Log(s.host, s.now, Line, SlotText(FieldText(s.slot.extension)).c_str());
}

void ClassLine(const RequestSource& s) {
  Log(s.host, s.now, texts::kClassSent, SlotText(FieldText(s.slot.classValue)).c_str(),
      SlotText(FieldText(s.slot.extension)).c_str());
}

void WakeupLine(const RequestSource& s) {
  char time[8];
  FormatDateTime(s.slot.wakeupTime, kFormatHourMinute, time);
  Log(s.host, s.now, texts::kWakeupSent, SlotText(FieldText(s.slot.extension)).c_str(), time);
}

// The collect request stamps its line with a reading of its own.
void CollectLine(const RequestSource& s) {
  Log(s.host, Now(), texts::kCollectSent);
}

// Compared in this order, exactly; the first equal code is taken.
constexpr RequestPacket kRequestPackets[] = {
    // Host commands: the packed extension first.
    {"63", packet::kSetClass, ExtensionAndClass, ClassLine},
    {"74", packet::kClosePhone, PackExtension, WithExtension<texts::kClosePhoneSent>},
    {"75", packet::kClearMeter, PackExtension, WithExtension<texts::kClearMeterSent>},
    {"65", packet::kCancelWakeup, PackExtension, WithExtension<texts::kCancelWakeupSent>},
    {"64", packet::kSetWakeup, ExtensionAndWakeupTime, WakeupLine},
    // The driver's own requests.
    {kCodeLinkStart, packet::kLinkStart, nullptr, nullptr},
    {kCodeCollect, packet::kCollect, NoData, CollectLine},
    {kCodeHostLogin, packet::kHostLogin, HostPassword, Plain<texts::kStartHostSent>},
    {kCodeSetClock, packet::kSetClock, Clock, Plain<texts::kClockSent>},
};

}  // namespace

const RequestPacket* FindRequestPacket(std::string_view code) {
  for (const RequestPacket& p : kRequestPackets) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

RequestData ClockData(const PbxDateTime& now) {
  const DateParts p = PartsOf(now);
  RequestData data;
  data.Add(static_cast<std::uint8_t>(p.day));
  data.Add(static_cast<std::uint8_t>(p.month));
  data.Add(static_cast<std::uint8_t>((p.year >> 8) & 0xFF));
  data.Add(static_cast<std::uint8_t>(p.year & 0xFF));
  data.Add(static_cast<std::uint8_t>(p.hour));
  data.Add(static_cast<std::uint8_t>(p.minute));
  return data;
}

}  // namespace pbx
