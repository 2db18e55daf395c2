// SPDX-License-Identifier: Apache-2.0
// Records built byte by byte for the decoder tests, and a message that owns them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "link/frame.h"
#include "link/message.h"
#include "support/fake_host.h"

namespace pbx::test {

using ByteVector = std::vector<std::uint8_t>;

// A PbxMessage over bytes of its own (no data block when there are none).
class TestMessage {
 public:
  TestMessage(std::uint8_t type, ByteVector data) : data_(std::move(data)) {
    message_.type = type;
    message_.size = static_cast<std::uint16_t>(data_.size());
    message_.data = data_.empty() ? nullptr : data_.data();
  }
  TestMessage(const TestMessage&) = delete;
  TestMessage& operator=(const TestMessage&) = delete;

  PbxMessage& get() { return message_; }
  const PbxMessage& get() const { return message_; }
  PbxMessage* ptr() { return &message_; }
  const ByteVector& data() const { return data_; }

 private:
  ByteVector data_;
  PbxMessage message_{};
};

// Overwrites bytes from `at` on.
inline ByteVector& Put(ByteVector& data, std::size_t at,
                       std::initializer_list<std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes)
    data.at(at++) = b;
  return data;
}

inline std::uint8_t Low(int v) {
  return static_cast<std::uint8_t>(v & 0xFF);
}
inline std::uint8_t High(int v) {
  return static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

// A call record: 17 May 2007 14:32, 0:03:42, extension 101, 300 pulses, called
// number 0038512345678, unless a test changes a field.
struct CallFields {
  int day = 17;
  int month = 5;
  int year = 2007;
  int hour = 14;
  int minute = 32;
  int hours = 0;
  int minutes = 3;
  int seconds = 42;
  ByteVector extension = {0x10, 0x1F, 0xFF};
  int pulses = 300;
  ByteVector called = {0x00, 0x38, 0x51, 0x23, 0x45, 0x67, 0x8F,
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

  ByteVector Bytes() const {
    ByteVector d(50, 0x00);
    Put(d, 0,
        {Low(day), Low(month), Low(year), High(year), Low(hour), Low(minute), Low(hours),
         Low(minutes), Low(seconds)});
    for (std::size_t i = 0; i < 3; ++i)
      d[9 + i] = extension.at(i);
    for (std::size_t i = 28; i < 35; ++i)
      d[i] = 0xFF;  // two packed fields the driver leaves alone
    Put(d, 35, {Low(pulses), High(pulses)});
    for (std::size_t i = 0; i < 13; ++i)
      d[37 + i] = called.at(i);
    return d;
  }
};

// The ten bytes that begin alarm, wake-up and room-status records: 19 December
// 2024 05:48, room 234, unless a test changes a field.
struct RoomFields {
  int day = 19;
  int month = 12;
  int year = 2024;
  int hour = 5;
  int minute = 48;
  ByteVector room = {0x23, 0x4F, 0xFF};

  // The head followed by `tail` (byte 10 on).
  ByteVector Bytes(std::initializer_list<std::uint8_t> tail) const {
    ByteVector d;
    d.reserve(10 + tail.size());
    for (const std::uint8_t b : {Low(day), Low(month), Low(year), High(year), Low(hour),
                                 Low(minute), room.at(0), room.at(1), room.at(2), std::uint8_t{0}}) {
      d.push_back(b);
    }
    for (const std::uint8_t b : tail) d.push_back(b);
    return d;
  }
};

// A class report: extension 101 and class `number`.
inline ByteVector ClassBytes(std::uint8_t number, ByteVector extension = {0x10, 0x1F, 0xFF}) {
  ByteVector d(18, 0x00);
  for (std::size_t i = 0; i < 3; ++i)
    d[i] = extension.at(i);
  d[17] = number;
  return d;
}

// The type byte of every packet the driver wrote, in order.
inline std::vector<int> SentTypes(const FakeHost& host) {
  std::vector<int> types;
  for (const auto& frame : host.written)
    types.push_back(frame.size() > kTypeOffset ? frame[kTypeOffset] : -1);
  return types;
}

inline constexpr int kAckType = 0xE5;
inline constexpr int kNackType = 0xD9;

// The journal entries named `name`, as "args".
inline std::vector<std::string> CallsOf(const FakeHost& host, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& c : host.journal) {
    if (c.name == name) out.push_back(c.args);
  }
  return out;
}

}  // namespace pbx::test
