// SPDX-License-Identifier: Apache-2.0
#include "pms/frame.h"

namespace pbx::pms {

std::uint8_t Checksum(std::string_view record) {
  std::uint8_t sum = 0;
  for (const char c : record)
    sum ^= static_cast<std::uint8_t>(c);
  return sum ^ kEtx;
}

std::string EncodeFrame(std::string_view record, const FrameOptions& options) {
  std::string frame;
  frame.reserve(record.size() + 3);
  frame += static_cast<char>(kStx);
  frame += record;
  frame += static_cast<char>(kEtx);
  if (options.checksum) frame += static_cast<char>(Checksum(record));
  return frame;
}

std::string_view Describe(FrameError error) {
  switch (error) {
    case FrameError::kNone:
      return "no error";
    case FrameError::kTooLong:
      return "frame too long";
    case FrameError::kBadChecksum:
      return "bad checksum";
    case FrameError::kRestarted:
      return "STX inside a frame";
  }
  return "unknown error";
}

void FrameDecoder::Reset() {
  state_ = State::kIdle;
  buffer_.clear();
  length_ = 0;
}

FrameEventKind FrameDecoder::Fail(FrameError error) {
  error_ = error;
  return FrameEventKind::kBadFrame;
}

FrameEventKind FrameDecoder::Feed(std::uint8_t byte) {
  switch (state_) {
    case State::kIdle:
      if (byte == kStx) {
        state_ = State::kInFrame;
        buffer_.clear();
        length_ = 0;
      } else if (byte == kAck) {
        return FrameEventKind::kAck;
      } else if (byte == kNak) {
        return FrameEventKind::kNak;
      } else {
        ++noise_;
      }
      return FrameEventKind::kNone;
    case State::kInFrame:
      if (byte == kStx) {
        // A sender that restarted mid-frame: what came before is lost, the new
        // frame starts here.
        buffer_.clear();
        length_ = 0;
        return Fail(FrameError::kRestarted);
      }
      if (byte != kEtx) {
        if (length_ < kMaxRecordLength) buffer_ += static_cast<char>(byte);
        ++length_;
        return FrameEventKind::kNone;
      }
      if (options_.checksum) {
        state_ = State::kChecksum;
        return FrameEventKind::kNone;
      }
      break;
    case State::kChecksum:
      if (length_ <= kMaxRecordLength && byte != Checksum(buffer_)) {
        Reset();
        return Fail(FrameError::kBadChecksum);
      }
      break;
  }
  const bool tooLong = length_ > kMaxRecordLength;
  record_.swap(buffer_);
  Reset();
  if (tooLong) return Fail(FrameError::kTooLong);
  error_ = FrameError::kNone;
  return FrameEventKind::kFrame;
}

}  // namespace pbx::pms
