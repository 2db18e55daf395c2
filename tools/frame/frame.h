// SPDX-License-Identifier: Apache-2.0
// The packet frame as the exchange sees it, in both directions:
//
//   ED ED ED ED ED ED ED  12  LM(LE16)  LM_NEG(LE16)  01 01  type  data...  checksum
//
// LM counts the bytes after LM_NEG (block bytes, type, data, checksum), so it is the
// number of data bytes plus 4; LM_NEG is its 16-bit complement; the checksum is the sum
// modulo 256 of every byte from LM up to the last data byte. Besides frames the driver
// sends, as the start of a link, eight unframed bytes: seven 0xEE and one 0x11.
//
// Numbers (extensions, dialled numbers) travel as packed digits: two per byte, first
// digit in the high nibble, with the nibble 0xF as filler and end mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pbxsim {

// Packet types the exchange receives or sends.
namespace type {
inline constexpr uint8_t kNoRecords = 0x00;
inline constexpr uint8_t kCallRecord = 0x01;
inline constexpr uint8_t kClassReport = 0x04;
inline constexpr uint8_t kAlarm = 0x06;
inline constexpr uint8_t kRoomStatus = 0x07;
inline constexpr uint8_t kWakeupStatus = 0x0A;
inline constexpr uint8_t kAlarmSecondForm = 0x0D;
inline constexpr uint8_t kCollect = 0x21;
inline constexpr uint8_t kClassFollowUp = 0x22;
inline constexpr uint8_t kClearMeter = 0x24;
inline constexpr uint8_t kSetClass = 0x25;
inline constexpr uint8_t kClosePhone = 0x27;
inline constexpr uint8_t kSetWakeup = 0x2A;
inline constexpr uint8_t kCancelWakeup = 0x2B;
inline constexpr uint8_t kSetClock = 0x31;
inline constexpr uint8_t kLetterUpperI = 0x49;
inline constexpr uint8_t kLetterLowerI = 0x69;
inline constexpr uint8_t kLinkStart = 0xD6;
inline constexpr uint8_t kLinkEnd = 0xD7;
inline constexpr uint8_t kNack = 0xD9;
inline constexpr uint8_t kAck = 0xE5;
inline constexpr uint8_t kErr = 0xEB;
inline constexpr uint8_t kLogin = 0xFD;
inline constexpr uint8_t kCollectPlease = 0xFE;
}  // namespace type

inline constexpr uint8_t kPreambleByte = 0xED;
inline constexpr size_t kPreambleLength = 7;
inline constexpr uint8_t kStartByte = 0x12;
inline constexpr uint8_t kBlockByte = 0x01;
inline constexpr uint8_t kLinkStartByte = 0xEE;
inline constexpr size_t kLinkStartByteCount = 7;
inline constexpr uint8_t kLinkStartEnd = 0x11;
inline constexpr size_t kFrameOverhead = 16;  // a frame is 16 bytes plus its data

// One frame: the whole byte sequence for the type and data. The data must not exceed
// 65531 bytes (LM is 16 bits); longer data is cut there.
std::vector<uint8_t> BuildFrame(uint8_t type, std::span<const uint8_t> data);

// Writes the digits into the field as packed digits, filling the rest with 0xF. Each
// character gives the nibble (c - '0') & 0xF, so digit text is expected; characters
// that do not fit into the field are dropped.
void PackDigits(std::string_view digits, std::span<uint8_t> field);

// The digits of a packed field up to the first 0xF nibble. Nibbles 0xA to 0xE come
// out as the characters ':' to '>'.
std::string UnpackDigits(std::span<const uint8_t> field);

// Like UnpackDigits, but only for a well-formed field: at least one digit, only the
// digits 0 to 9, and nothing but filler after the first 0xF nibble.
std::optional<std::string> ParseDigitField(std::span<const uint8_t> field);

// Why the parser refused a frame.
enum class FrameError {
  kStartByte,         // the byte after seven 0xED was not 0x12
  kLength,            // LM below 4
  kLengthComplement,  // LM_NEG is not the complement of LM
  kChecksum,          // the checksum byte differs from the sum
  kBlock,             // a block byte is not 0x01
};

const char* FrameErrorName(FrameError error);

struct Frame {
  uint8_t type = 0;
  std::vector<uint8_t> data;
};

// What one byte completed, if anything.
struct ParseEvent {
  enum class Kind { kFrame, kLinkStartBytes, kInvalid };
  Kind kind = Kind::kFrame;
  Frame frame;               // kFrame
  FrameError error{};        // kInvalid
  std::vector<uint8_t> raw;  // kFrame, kInvalid: the bytes from the preamble on
};

// A byte-wise frame parser. It keeps its state between calls, so a frame may arrive in
// any number of pieces. Bytes outside frames and outside the unframed link-start
// sequence are skipped and counted as garbage.
class FrameParser {
 public:
  std::optional<ParseEvent> Feed(uint8_t byte);
  void Reset();
  uint64_t garbageBytes() const { return garbage_; }

 private:
  enum class State { kHunt, kStartByte, kLength, kLengthComplement, kBody };

  std::optional<ParseEvent> Hunt(uint8_t byte);
  std::optional<ParseEvent> Fail(FrameError error);
  std::optional<ParseEvent> FinishBody(uint8_t checksum);
  void Restart();

  State state_ = State::kHunt;
  size_t preambleRun_ = 0;
  size_t linkStartRun_ = 0;
  size_t position_ = 0;
  uint16_t length_ = 0;
  uint16_t lengthComplement_ = 0;
  uint8_t sum_ = 0;
  std::vector<uint8_t> body_;
  std::vector<uint8_t> raw_;
  uint64_t garbage_ = 0;
};

}  // namespace pbxsim
