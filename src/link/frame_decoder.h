// SPDX-License-Identifier: Apache-2.0
// The receiving side of the frame as a decoder fed one byte at a time, with no
// I/O of its own: Process() tells what the byte completed. The loop that reads
// the line, traces and logs sits around it (ReceivePacket).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace pbx {

class FrameDecoder {
 public:
  enum class State : int {
    kPreamble = 0,          // counting seven consecutive 0xED
    kStartByte = 1,         // 0x12
    kLength = 2,            // LM, low byte first
    kLengthComplement = 3,  // LM_NEG
    kFirstBodyByte = 4,     // the body buffer is taken here
    kBody = 5,              // the rest of the body up to the checksum byte
  };
  enum class Result {
    kPending,              // more bytes needed
    kFrame,                // a frame whose checksum matched; body() holds it
    kBadStartByte,         // INIZIOMESS_NEG
    kBadLength,            // LM below 4
    kBadLengthComplement,  // LM_NEG
    kNoMemory,             // no body buffer
    kBadChecksum,          // CRC
  };

  FrameDecoder() = default;
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  Result Process(std::uint8_t byte);

  State state() const { return state_; }
  // Bytes taken in the current state: preamble bytes, LM or LM_NEG bytes, or body bytes.
  int position() const { return position_; }
  // LM - 1 with LM as far as received: -1 before any LM byte.
  int lengthMinusOne() const { return static_cast<int>(length_) - 1; }
  std::uint8_t checksum() const { return checksum_; }
  // The packet type, once the third body byte has arrived.
  std::optional<std::uint8_t> type() const;
  // After kFrame: the two block bytes, the type and the data (no checksum).
  std::span<const std::uint8_t> body() const;

 private:
  State state_ = State::kPreamble;
  int position_ = 0;
  std::uint16_t length_ = 0;
  std::uint16_t lengthComplement_ = 0;
  std::uint8_t checksum_ = 0;
  std::uint8_t* body_ = nullptr;
};

}  // namespace pbx
