// SPDX-License-Identifier: Apache-2.0
// Framing of records on the byte stream: STX <record> ETX, and on lines that
// ask for it a checksum byte after ETX (the exclusive or of every byte after STX,
// ETX included). With the ACK/NAK answer on, the receiver of a frame answers it
// with one byte: ACK when it took the frame, NAK when the frame was bad.
//
// The encoder and the checker sit side by side here; the decoder takes one byte
// at a time and says what that byte completed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pbx::pms {

inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;

// The longest record the decoder keeps; a longer frame is reported as too long.
inline constexpr std::size_t kMaxRecordLength = 4096;

struct FrameOptions {
  bool checksum = false;  // a checksum byte follows ETX
};

// The checksum of a record: the exclusive or of its bytes and of ETX.
std::uint8_t Checksum(std::string_view record);

// STX, the record, ETX and, when asked for, the checksum.
std::string EncodeFrame(std::string_view record, const FrameOptions& options);

enum class FrameEventKind {
  kNone,      // nothing completed yet
  kFrame,     // a whole frame: FrameDecoder::record() holds its text
  kBadFrame,  // a frame that cannot be taken: FrameDecoder::error() says why
  kAck,       // an ACK byte outside a frame
  kNak,       // a NAK byte outside a frame
};

enum class FrameError {
  kNone,
  kTooLong,      // more than kMaxRecordLength bytes before ETX
  kBadChecksum,  // the checksum byte does not match
  kRestarted,    // STX inside a frame: the bytes before it are dropped
};
std::string_view Describe(FrameError error);

class FrameDecoder {
 public:
  explicit FrameDecoder(const FrameOptions& options = {}) : options_(options) {}

  FrameEventKind Feed(std::uint8_t byte);
  // The text of the frame just completed (kFrame), valid until the next Feed.
  const std::string& record() const { return record_; }
  FrameError error() const { return error_; }
  // Bytes seen outside any frame that were neither ACK nor NAK (line noise, NUL).
  std::size_t noise() const { return noise_; }
  void Reset();

 private:
  enum class State { kIdle, kInFrame, kChecksum };
  FrameEventKind Fail(FrameError error);

  FrameOptions options_;
  State state_ = State::kIdle;
  std::string buffer_;
  std::size_t length_ = 0;  // counted past the buffer's end, so too long is known
  std::string record_;
  FrameError error_ = FrameError::kNone;
  std::size_t noise_ = 0;
};

}  // namespace pbx::pms
