// SPDX-License-Identifier: Apache-2.0
#include "link/frame_decoder.h"

#include "link/frame.h"
#include "platform/platform.h"

namespace pbx {

FrameDecoder::~FrameDecoder() {
  Sys().release(body_);
}

std::optional<std::uint8_t> FrameDecoder::type() const {
  const bool arrived = state_ == State::kBody && position_ >= 3;
  return arrived ? std::optional<std::uint8_t>(body_[2]) : std::nullopt;
}

std::span<const std::uint8_t> FrameDecoder::body() const {
  return body_ != nullptr
             ? std::span<const std::uint8_t>(body_, static_cast<std::size_t>(position_))
             : std::span<const std::uint8_t>{};
}

FrameDecoder::Result FrameDecoder::Process(std::uint8_t byte) {
  switch (state_) {
    case State::kPreamble:
      // Anything but a run of seven 0xED is skipped: bytes before a frame.
      position_ = byte == kPreambleByte ? position_ + 1 : 0;
      if (position_ == static_cast<int>(kPreambleLength)) {
        state_ = State::kStartByte;
        position_ = 0;
      }
      return Result::kPending;

    case State::kStartByte:
      if (byte != kStartByte) return Result::kBadStartByte;
      state_ = State::kLength;
      return Result::kPending;

    case State::kLength:
      checksum_ = static_cast<std::uint8_t>(checksum_ + byte);
      length_ = static_cast<std::uint16_t>(length_ | (byte << (8 * position_)));
      if (++position_ < 2) return Result::kPending;
      if (length_ < kLengthExtra) return Result::kBadLength;
      state_ = State::kLengthComplement;
      position_ = 0;
      return Result::kPending;

    case State::kLengthComplement:
      checksum_ = static_cast<std::uint8_t>(checksum_ + byte);
      lengthComplement_ = static_cast<std::uint16_t>(lengthComplement_ | (byte << (8 * position_)));
      if (++position_ < 2) return Result::kPending;
      if (static_cast<std::uint16_t>(~lengthComplement_) != length_) {
        return Result::kBadLengthComplement;
      }
      state_ = State::kFirstBodyByte;
      position_ = 0;
      return Result::kPending;

    case State::kFirstBodyByte:
      checksum_ = static_cast<std::uint8_t>(checksum_ + byte);
      body_ = static_cast<std::uint8_t*>(Sys().allocate(length_));
      if (body_ == nullptr) return Result::kNoMemory;
      body_[0] = byte;
      position_ = 1;
      state_ = State::kBody;
      return Result::kPending;

    case State::kBody:
      if (position_ < length_ - 1) {
        body_[position_++] = byte;
        checksum_ = static_cast<std::uint8_t>(checksum_ + byte);
        return Result::kPending;
      }
      return byte == checksum_ ? Result::kFrame : Result::kBadChecksum;
  }
  return Result::kPending;
}

}  // namespace pbx
