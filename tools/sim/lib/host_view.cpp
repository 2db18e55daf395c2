// SPDX-License-Identifier: Apache-2.0
#include "host_view.h"

#include <cstdio>
#include <span>

#include "frame/frame.h"

namespace pbxsim {

namespace {

struct Fields {
  const char* kind = "";
  std::string extension;
  std::string time;
  std::string duration;
  std::string pulses;
  std::string number;
  std::string status;
};

std::string Digits(const Record& r, size_t at, size_t size) {
  if (r.data.size() < at + size) return {};
  return UnpackDigits(std::span(r.data).subspan(at, size));
}

// Day, month, year (LE16), hour, minute at positions 0 to 5.
std::string Timestamp(const Record& r) {
  if (r.data.size() < 6) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", r.data[2] | r.data[3] << 8,
                r.data[1], r.data[0], r.data[4], r.data[5]);
  return text;
}

unsigned Byte(const Record& r, size_t at) {
  return at < r.data.size() ? r.data[at] : 0;
}

}  // namespace

std::string HostView(const Record& r) {
  Fields f;
  switch (r.type) {
    case type::kCallRecord:
      f.kind = "11";
      f.extension = Digits(r, 9, 3);
      f.time = Timestamp(r);
      f.duration = std::to_string(Byte(r, 6) * 3600 + Byte(r, 7) * 60 + Byte(r, 8));
      f.pulses = std::to_string(Byte(r, 35) | Byte(r, 36) << 8);
      f.number = Digits(r, 37, 13);
      break;
    case type::kRoomStatus: {
      const std::string digits = Digits(r, 10, 3);
      const std::string first = digits.substr(0, 3);
      const std::string second = digits.size() > 3 ? digits.substr(3, 3) : "";
      const bool alarmAck = first == "000" && second == "000";
      f.kind = alarmAck ? "23" : "21";
      f.extension = Digits(r, 6, 3);
      f.time = Timestamp(r);
      if (!alarmAck) f.status = first + "-" + second;
      break;
    }
    case type::kAlarm:
    case type::kAlarmSecondForm:
      f.kind = "22";
      f.extension = Digits(r, 6, 3);
      f.time = Timestamp(r);
      f.status = std::string("A").append(std::to_string(r.type == type::kAlarm ? Byte(r, 10) : 0));
      break;
    case type::kWakeupStatus:
      f.kind = Byte(r, 10) == 3 ? "28" : "29";
      f.extension = Digits(r, 6, 3);
      f.time = Timestamp(r);
      f.status = std::string("B").append(std::to_string(Byte(r, 10)));
      break;
    case type::kClassReport:
      f.kind = "13";
      f.extension = Digits(r, 0, 3);
      f.status = std::to_string(Byte(r, 17));
      break;
    default:
      return {};
  }
  return std::string(f.kind) + ',' + f.extension + ',' + f.time + ',' + f.duration + ',' +
         f.pulses + ',' + f.number + ',' + f.status;
}

}  // namespace pbxsim
