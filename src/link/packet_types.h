// The packet types of the protocol and what the driver does with each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pbx::packet {

// To the exchange.
inline constexpr std::uint8_t kCollect = 0x21;        // collect stored records ("L_TOT_REC")
inline constexpr std::uint8_t kClassFollowUp = 0x22;  // the packed extension after a class change
inline constexpr std::uint8_t kClearMeter = 0x24;     // "75"
inline constexpr std::uint8_t kSetClass = 0x25;       // "63"
inline constexpr std::uint8_t kClosePhone = 0x27;     // "74"
inline constexpr std::uint8_t kSetWakeup = 0x2A;      // "64"
inline constexpr std::uint8_t kCancelWakeup = 0x2B;   // "65"
inline constexpr std::uint8_t kSetClock = 0x31;       // "IMPORADATA"
inline constexpr std::uint8_t kHostLogin = 0xFD;      // "STARTHOST", carries the password
inline constexpr std::uint8_t kLinkStart = 0xD6;      // last step of "INICOLL"
inline constexpr std::uint8_t kLinkEnd = 0xD7;  // first step of "INICOLL", last packet of a run

// Both ways.
inline constexpr std::uint8_t kAck = 0xE5;
inline constexpr std::uint8_t kNack = 0xD9;
inline constexpr std::uint8_t kErr = 0xEB;

// From the exchange.
inline constexpr std::uint8_t kNoNewRecords = 0x00;
inline constexpr std::uint8_t kCallRecord = 0x01;
inline constexpr std::uint8_t kClassReport = 0x04;
inline constexpr std::uint8_t kAlarm = 0x06;
inline constexpr std::uint8_t kRoomStatus = 0x07;  // or the acknowledgement of an alarm
inline constexpr std::uint8_t kWakeupStatus = 0x0A;
inline constexpr std::uint8_t kAlarmSecondForm = 0x0D;
inline constexpr std::uint8_t kCollectRequest = 0xFE;  // the exchange asks to be collected
inline constexpr std::uint8_t kLetterI = 0x49;
inline constexpr std::uint8_t kLetterSmallI = 0x69;

enum class Direction { kToExchange, kFromExchange, kBoth };

struct PacketType {
  std::uint8_t type;
  Direction direction;
  // Data bytes: what the driver sends, or the record layout it decodes; -1 where
  // the data is not examined.
  int dataBytes;
};

inline constexpr PacketType kTypes[] = {
    {kCollect, Direction::kToExchange, 0},
    {kClassFollowUp, Direction::kToExchange, 3},
    {kClearMeter, Direction::kToExchange, 3},
    {kSetClass, Direction::kToExchange, 4},
    {kClosePhone, Direction::kToExchange, 3},
    {kSetWakeup, Direction::kToExchange, 5},
    {kCancelWakeup, Direction::kToExchange, 3},
    {kSetClock, Direction::kToExchange, 6},
    {kHostLogin, Direction::kToExchange, 10},
    {kLinkStart, Direction::kToExchange, 0},
    {kLinkEnd, Direction::kToExchange, 0},
    {kAck, Direction::kBoth, 0},
    {kNack, Direction::kBoth, 0},
    {kErr, Direction::kBoth, 0},
    {kNoNewRecords, Direction::kFromExchange, -1},
    {kCallRecord, Direction::kFromExchange, 50},
    {kClassReport, Direction::kFromExchange, 18},
    {kAlarm, Direction::kFromExchange, 11},
    {kRoomStatus, Direction::kFromExchange, 13},
    {kWakeupStatus, Direction::kFromExchange, 11},
    {kAlarmSecondForm, Direction::kFromExchange, 11},
    {kCollectRequest, Direction::kFromExchange, -1},
    {kLetterI, Direction::kFromExchange, -1},
    {kLetterSmallI, Direction::kFromExchange, -1},
};

constexpr std::optional<PacketType> FindType(std::uint8_t type) {
  for (const PacketType& t : kTypes) {
    if (t.type == type) return t;
  }
  return std::nullopt;
}

// The data bytes a record of `type` must carry to be decoded.
constexpr std::size_t RecordLength(std::uint8_t type) {
  const auto t = FindType(type);
  return t && t->dataBytes > 0 ? static_cast<std::size_t>(t->dataBytes) : 0;
}

}  // namespace pbx::packet
