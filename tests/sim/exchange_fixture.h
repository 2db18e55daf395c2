// SPDX-License-Identifier: Apache-2.0
// A test bench for the exchange: a virtual clock that the test advances, and helpers
// that play the driver's side of the line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "sim/lib/exchange.h"
#include "sim/lib/records.h"

namespace pbxsim {

using Bytes = std::vector<uint8_t>;

inline constexpr char kPassword[] = "HOTEL";

// Plain, so that a table-driven test can make one bench per case.
class Bench {
 public:
  Bench() { config.password = kPassword; }

  // Built on first use, so a test may adjust the config before.
  Exchange& Pbx() {
    if (!pbx_) pbx_ = std::make_unique<Exchange>(config, [this] { return now; });
    return *pbx_;
  }

  void Write(uint8_t packetType, const Bytes& data = {}) {
    Pbx().OnWrite(BuildFrame(packetType, data));
  }

  // The unframed start bytes, one write each, as the driver sends them.
  void WriteStartBytes() {
    for (int i = 0; i < 7; ++i)
      Pbx().OnWrite(Bytes{0xEE});
    Pbx().OnWrite(Bytes{0x11});
  }

  void StartLink() {
    Write(type::kLinkEnd);
    Pbx().OnLineControl(1);
    Pbx().OnLineControl(0);
    WriteStartBytes();
    Write(type::kLinkStart);
  }

  static Bytes Password(const std::string& text) {
    Bytes data(10, ' ');
    std::copy_n(text.begin(), std::min(text.size(), data.size()), data.begin());
    return data;
  }

  // Link start and login, with their answers read off the line.
  void Connect() {
    StartLink();
    Write(type::kLogin, Password(kPassword));
    ReadFrames();
  }

  // Everything the exchange has on the line now, as frames.
  std::vector<Frame> ReadFrames() {
    std::vector<Frame> frames;
    while (std::optional<uint8_t> byte = Pbx().ReadByte()) {
      std::optional<ParseEvent> event = reader_.Feed(*byte);
      if (event && event->kind == ParseEvent::Kind::kFrame) frames.push_back(event->frame);
    }
    return frames;
  }

  // The types of the frames on the line now.
  std::vector<uint8_t> ReadTypes() {
    std::vector<uint8_t> types;
    for (const Frame& frame : ReadFrames())
      types.push_back(frame.type);
    return types;
  }

  void Advance(int64_t ms) {
    now += ms;
    Pbx().Poll();
  }

  int64_t now = MsFromDateTime({2024, 3, 10, 12, 0, 0});
  Config config;

 private:
  std::unique_ptr<Exchange> pbx_;
  FrameParser reader_;
};

inline Record SomeCall(int minute) {
  CallRecord call;
  call.start = {2024, 3, 10, 11, minute, 0};
  call.durationMinutes = 2;
  call.extension = "101";
  call.called = "4812345";
  call.pulses = 3;
  return ToRecord(call);
}

}  // namespace pbxsim
