// SPDX-License-Identifier: Apache-2.0
#include "frame.h"

#include <algorithm>
#include <utility>

namespace pbxsim {

namespace {

constexpr size_t kMaxData = 0xFFFF - 4;
constexpr uint8_t kFiller = 0xF;

void AppendSummed(std::vector<uint8_t>& out, uint8_t byte, uint8_t& sum) {
  out.push_back(byte);
  sum = static_cast<uint8_t>(sum + byte);
}

}  // namespace

std::vector<uint8_t> BuildFrame(uint8_t type, std::span<const uint8_t> data) {
  data = data.first(std::min(data.size(), kMaxData));
  const auto length = static_cast<uint16_t>(data.size() + 4);
  const auto complement = static_cast<uint16_t>(~length);
  std::vector<uint8_t> out(kPreambleLength, kPreambleByte);
  out.reserve(kFrameOverhead + data.size());
  out.push_back(kStartByte);
  uint8_t sum = 0;
  AppendSummed(out, static_cast<uint8_t>(length & 0xFF), sum);
  AppendSummed(out, static_cast<uint8_t>(length >> 8), sum);
  AppendSummed(out, static_cast<uint8_t>(complement & 0xFF), sum);
  AppendSummed(out, static_cast<uint8_t>(complement >> 8), sum);
  AppendSummed(out, kBlockByte, sum);
  AppendSummed(out, kBlockByte, sum);
  AppendSummed(out, type, sum);
  for (uint8_t byte : data)
    AppendSummed(out, byte, sum);
  out.push_back(sum);
  return out;
}

void PackDigits(std::string_view digits, std::span<uint8_t> field) {
  std::fill(field.begin(), field.end(), uint8_t{0xFF});
  const size_t count = std::min(digits.size(), field.size() * 2);
  for (size_t i = 0; i < count; ++i) {
    const auto nibble = static_cast<uint8_t>((digits[i] - '0') & 0x0F);
    uint8_t& byte = field[i / 2];
    if (i % 2 == 0) {
      byte = static_cast<uint8_t>((nibble << 4) | kFiller);
    } else {
      byte = static_cast<uint8_t>((byte & 0xF0) | nibble);
    }
  }
}

std::string UnpackDigits(std::span<const uint8_t> field) {
  std::string digits;
  for (uint8_t byte : field) {
    for (uint8_t nibble : {static_cast<uint8_t>(byte >> 4), static_cast<uint8_t>(byte & 0x0F)}) {
      if (nibble == kFiller) return digits;
      digits.push_back(static_cast<char>('0' + nibble));
    }
  }
  return digits;
}

std::optional<std::string> ParseDigitField(std::span<const uint8_t> field) {
  std::string digits;
  bool ended = false;
  for (uint8_t byte : field) {
    for (uint8_t nibble : {static_cast<uint8_t>(byte >> 4), static_cast<uint8_t>(byte & 0x0F)}) {
      if (nibble == kFiller) {
        ended = true;
      } else if (ended || nibble > 9) {
        return std::nullopt;
      } else {
        digits.push_back(static_cast<char>('0' + nibble));
      }
    }
  }
  if (digits.empty()) return std::nullopt;
  return digits;
}

const char* FrameErrorName(FrameError error) {
  switch (error) {
    case FrameError::kStartByte:
      return "start byte";
    case FrameError::kLength:
      return "LM";
    case FrameError::kLengthComplement:
      return "LM_NEG";
    case FrameError::kChecksum:
      return "checksum";
    case FrameError::kBlock:
      return "block bytes";
  }
  return "?";
}

std::optional<ParseEvent> FrameParser::Feed(uint8_t byte) {
  if (state_ == State::kHunt) return Hunt(byte);
  raw_.push_back(byte);
  switch (state_) {
    case State::kHunt:
      break;
    case State::kStartByte:
      if (byte == kStartByte) {
        state_ = State::kLength;
        position_ = 0;
        length_ = 0;
        lengthComplement_ = 0;
        sum_ = 0;
        return std::nullopt;
      } else {
        auto event = Fail(FrameError::kStartByte);
        // The refused byte may begin the next preamble or link-start run.
        if (byte == kPreambleByte || byte == kLinkStartByte) Hunt(byte);
        return event;
      }
    case State::kLength:
      sum_ = static_cast<uint8_t>(sum_ + byte);
      length_ = static_cast<uint16_t>(length_ | (byte << (8 * position_)));
      if (++position_ < 2) return std::nullopt;
      if (length_ < 4) return Fail(FrameError::kLength);
      state_ = State::kLengthComplement;
      position_ = 0;
      return std::nullopt;
    case State::kLengthComplement:
      sum_ = static_cast<uint8_t>(sum_ + byte);
      lengthComplement_ = static_cast<uint16_t>(lengthComplement_ | (byte << (8 * position_)));
      if (++position_ < 2) return std::nullopt;
      if (static_cast<uint16_t>(~lengthComplement_) != length_) {
        return Fail(FrameError::kLengthComplement);
      }
      state_ = State::kBody;
      body_.clear();
      body_.reserve(length_);
      return std::nullopt;
    case State::kBody:
      // The body is LM bytes: block bytes, type and data, then the checksum byte.
      if (body_.size() + 1 < length_) {
        body_.push_back(byte);
        sum_ = static_cast<uint8_t>(sum_ + byte);
        return std::nullopt;
      }
      return FinishBody(byte);
  }
  return std::nullopt;
}

void FrameParser::Reset() {
  Restart();
  preambleRun_ = 0;
  linkStartRun_ = 0;
}

std::optional<ParseEvent> FrameParser::Hunt(uint8_t byte) {
  if (byte == kPreambleByte) {
    garbage_ += linkStartRun_;
    linkStartRun_ = 0;
    raw_.push_back(byte);
    if (++preambleRun_ == kPreambleLength) {
      preambleRun_ = 0;
      state_ = State::kStartByte;
    }
    return std::nullopt;
  }
  garbage_ += preambleRun_;
  preambleRun_ = 0;
  raw_.clear();
  if (byte == kLinkStartByte) {
    // Only the last seven 0xEE of a longer run belong to the sequence.
    if (linkStartRun_ == kLinkStartByteCount) {
      ++garbage_;
    } else {
      ++linkStartRun_;
    }
    return std::nullopt;
  }
  if (byte == kLinkStartEnd && linkStartRun_ == kLinkStartByteCount) {
    linkStartRun_ = 0;
    ParseEvent event;
    event.kind = ParseEvent::Kind::kLinkStartBytes;
    return event;
  }
  garbage_ += linkStartRun_ + 1;
  linkStartRun_ = 0;
  return std::nullopt;
}

std::optional<ParseEvent> FrameParser::Fail(FrameError error) {
  ParseEvent event;
  event.kind = ParseEvent::Kind::kInvalid;
  event.error = error;
  event.raw = std::move(raw_);
  Restart();
  return event;
}

std::optional<ParseEvent> FrameParser::FinishBody(uint8_t checksum) {
  if (checksum != sum_) return Fail(FrameError::kChecksum);
  if (body_[0] != kBlockByte || body_[1] != kBlockByte) return Fail(FrameError::kBlock);
  ParseEvent event;
  event.kind = ParseEvent::Kind::kFrame;
  event.frame.type = body_[2];
  event.frame.data.assign(body_.begin() + 3, body_.end());
  event.raw = std::move(raw_);
  Restart();
  return event;
}

void FrameParser::Restart() {
  state_ = State::kHunt;
  position_ = 0;
  length_ = 0;
  lengthComplement_ = 0;
  sum_ = 0;
  body_.clear();
  raw_.clear();
}

}  // namespace pbxsim
