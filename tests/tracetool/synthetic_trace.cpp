// SPDX-License-Identifier: Apache-2.0
#include "synthetic_trace.h"

#include <cstdio>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "sim/lib/random.h"
#include "sim/lib/records.h"
#include "trace/lib/trace_file.h"

namespace pbx::test {

namespace {

namespace type = pbxsim::type;
using pbxtrace::Direction;

class Writer {
 public:
  Writer(std::ostream& out, uint32_t seed) : out_(out), rng_(seed) {}

  uint64_t Run(uint64_t bytes) {
    LinkStart();
    while (written_ < bytes)
      Cycle();
    return lines_;
  }

 private:
  std::string Time() const {
    char time[16];
    const int64_t s = second_ % 86400;
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", static_cast<int>(s / 3600),
                  static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
    return time;
  }
  void Line(Direction d, const std::vector<uint8_t>& bytes) {
    const std::string line = pbxtrace::FormatTraceLine(Time(), d, bytes);
    out_ << line;
    written_ += line.size();
    ++lines_;
  }
  void Tx(uint8_t t, const std::vector<uint8_t>& data = {}) {
    Line(Direction::kTransmitted, pbxsim::BuildFrame(t, data));
  }
  void Rx(uint8_t t, const std::vector<uint8_t>& data = {}) {
    Line(Direction::kReceived, pbxsim::BuildFrame(t, data));
  }

  std::vector<uint8_t> Clock() const {
    const pbxsim::DateTime d = pbxsim::DateTimeFromMs(kStartMs + second_ * 1000);
    return {static_cast<uint8_t>(d.day),       static_cast<uint8_t>(d.month),
            static_cast<uint8_t>(d.year >> 8), static_cast<uint8_t>(d.year & 0xFF),
            static_cast<uint8_t>(d.hour),      static_cast<uint8_t>(d.minute)};
  }

  std::vector<uint8_t> Call() {
    pbxsim::CallRecord call;
    call.start = pbxsim::DateTimeFromMs(kStartMs + (second_ - 200) * 1000);
    call.durationMinutes = rng_.Between(0, 20);
    call.durationSeconds = rng_.Between(0, 59);
    call.extension = std::to_string(rng_.Between(100, 499));
    // Printed, not "0" + std::to_string: GCC 12 for arm64 warns falsely (-Wrestrict)
    // on appending a number's text to a short string.
    char called[16];
    std::snprintf(called, sizeof called, "0%d", static_cast<int>(rng_.Between(1000000, 99999999)));
    call.called = called;
    call.pulses = static_cast<uint16_t>(rng_.Between(0, 300));
    return pbxsim::ToRecord(call).data;
  }

  void LinkStart() {
    Tx(type::kLinkEnd);
    Tx(type::kLinkStart);
    Rx(type::kAck);
    std::vector<uint8_t> login = pbxsim::BuildFrame(type::kLogin, std::vector<uint8_t>(10, ' '));
    std::fill(login.begin() + 15, login.end(), '*');  // masked, as the driver traces it
    Line(Direction::kTransmitted, login);
    Rx(type::kAck);
    Tx(type::kSetClock, Clock());
    Rx(type::kAck);
  }

  std::vector<uint8_t> Stray(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) {
      b = static_cast<uint8_t>(rng_.Below(256));
      if (b == pbxsim::kPreambleByte) b = 0x42;
    }
    return bytes;
  }

  // One second of the link.
  void Cycle() {
    ++second_;
    if (second_ % 1800 == 0) {
      Tx(type::kSetClock, Clock());
      Rx(type::kAck);
    }
    Tx(type::kCollect);
    const uint32_t what = rng_.Below(100);
    if (what < 40) {
      Rx(type::kCallRecord, Call());
      Tx(type::kAck);
    } else if (what < 44) {
      // Stray bytes before the answer, now and then with a CR LF among them.
      std::vector<uint8_t> bytes = Stray(rng_.Between(1, 40));
      if (what == 40) bytes.insert(bytes.begin() + bytes.size() / 2, {'\r', '\n'});
      const std::vector<uint8_t> frame = pbxsim::BuildFrame(type::kNoRecords, {});
      bytes.insert(bytes.end(), frame.begin(), frame.end());
      Line(Direction::kReceived, bytes);
    } else if (what < 47) {
      // A record cut short: the driver's NACK is traced before the read.
      std::vector<uint8_t> frame = pbxsim::BuildFrame(type::kCallRecord, Call());
      frame.resize(rng_.Between(3, static_cast<int>(frame.size()) - 1));
      Tx(type::kNack);
      Line(Direction::kReceived, frame);
      Rx(type::kCallRecord, Call());
      Tx(type::kAck);
    } else if (what == 47) {
      // A wrong checksum: ERR, the run ends, the link starts again.
      std::vector<uint8_t> frame = pbxsim::BuildFrame(type::kCallRecord, Call());
      frame.back() ^= 0x10;
      Line(Direction::kReceived, frame);
      Tx(type::kErr);
      LinkStart();
    } else if (what == 48) {
      Line(Direction::kReceived, Stray(rng_.Between(1, 64)));
    } else if (what == 49 && rng_.Chance(0.1)) {
      // A line the driver could not finish writing.
      const std::string cut = Time() + " RX: \x01 HEX: ED ED 1";
      out_ << cut << "\r\n";
      written_ += cut.size() + 2;
      ++lines_;
    } else {
      Rx(type::kNoRecords);
    }
  }

  static constexpr int64_t kStartMs = 1'797'897'600'000;  // 2026-12-22 00:00, local

  std::ostream& out_;
  pbxsim::Rng rng_;
  int64_t second_ = 0;
  uint64_t written_ = 0;
  uint64_t lines_ = 0;
};

}  // namespace

uint64_t WriteSyntheticTrace(std::ostream& out, uint64_t bytes, uint32_t seed) {
  return Writer(out, seed).Run(bytes);
}

}  // namespace pbx::test
