// SPDX-License-Identifier: Apache-2.0
// A fixture for the request slot's steps: the virtual platform, the recording
// host, one slot, and readable views of what went over the line.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "control/receive_step.h"
#include "control/transmit.h"
#include "core/collect_poll.h"
#include "core/ole_datetime.h"
#include "core/results.h"
#include "link/frame.h"
#include "pbxdriver/pbxdriver.h"
#include "platform/platform.h"
#include "support/fake_host.h"
#include "support/fake_platform.h"

namespace pbx::test {

inline void Fill(char (&field)[PBX_TEXT_SIZE], const std::string& text) {
  std::memset(field, 0, PBX_TEXT_SIZE);
  std::memcpy(field, text.data(), std::min(text.size(), std::size_t{PBX_TEXT_SIZE - 1}));
}

class ControlTest : public ::testing::Test {
 protected:
  FakePlatform platform;
  FakeHost host;
  HostRequest slot{};
  CollectPoll poll;

  ControlTest() { poll.lastCollectTime = Now(); }

  // The slot as the host leaves it for a new request.
  static void HostCommand(HostRequest& s, const std::string& code, const std::string& extension) {
    Fill(s.code, code);
    Fill(s.extension, extension);
    s.awaitingReply = 1;
    s.retryCount = 0;
  }
  // The slot holding one of the driver's own requests, not yet sent.
  void Internal(const std::string& code, int retryCount = 0) {
    Fill(slot.code, code);
    slot.internalRequest = 1;
    slot.awaitingReply = 0;
    slot.retryCount = retryCount;
  }

  // Feeds one framed packet for ReadByte.
  void Answer(std::uint8_t type, const std::string& dataHex = "") {
    const std::vector<std::uint8_t> data = Bytes(dataHex);
    std::array<std::uint8_t, kMaxSendFrame> frame;
    const std::size_t n = BuildFrame(type, data, frame);
    host.Feed(std::vector<std::uint8_t>(frame.begin(), frame.begin() + n));
  }

  // Every write as "type: data" for a frame ("2A: 10 1F FF 06 1E", "21:"), or
  // the raw bytes of an unframed write.
  std::vector<std::string> Packets() const {
    std::vector<std::string> out;
    for (const auto& w : host.written) {
      if (w.size() < kFrameOverhead) {
        out.push_back(Hex(w));
        continue;
      }
      std::string p = Hex({w[kTypeOffset]}) + ":";
      const std::vector<std::uint8_t> data(w.begin() + kTypeOffset + 1, w.end() - 1);
      if (!data.empty()) {
        p += ' ';
        p += Hex(data);
      }
      out.push_back(p);
    }
    return out;
  }

  // The request callbacks in the journal, with their argument ("RequestFailed 0001").
  std::vector<std::string> RequestCalls() const {
    std::vector<std::string> out;
    for (const auto& c : host.journal) {
      if (c.name == "RequestFailed") out.push_back(c.name + " " + c.args);
      if (c.name == "RequestDone" || c.name == "RequestRetried" || c.name == "GetNextRequest")
        out.push_back(c.name);
    }
    return out;
  }

  // One pass as the main loop makes it, records and link reports left out: send,
  // receive, and count a repeat when the line stayed silent on a waiting request.
  StepResult Pass() {
    SleepMs(10);
    if (TransmitStep(host.host(), slot, poll) != kGoOn) return kEndRun;
    ReceiveStatus status = ReceiveStatus::kNothing;
    const MessagePtr message = ReceiveStep(host.host(), slot, status);
    if (status == ReceiveStatus::kNothing && slot.awaitingReply != 0)
      RetryRequest(host.host(), slot);
    return status == ReceiveStatus::kAbort || status == ReceiveStatus::kBadPacket ? kEndRun : kGoOn;
  }

  void Forget() {
    host.journal.clear();
    host.logLines.clear();
    host.written.clear();
    host.slotsSeen.clear();
  }
};

}  // namespace pbx::test
