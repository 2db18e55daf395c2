// SPDX-License-Identifier: Apache-2.0
#include "command_queue.h"

#include <cstring>

namespace pbx::test {
namespace {

void Put(char (&field)[PBX_TEXT_SIZE], const std::string& text) {
  std::memset(field, 0, PBX_TEXT_SIZE);
  std::memcpy(field, text.data(), text.size() < PBX_TEXT_SIZE ? text.size() : PBX_TEXT_SIZE - 1);
}

}  // namespace

CommandQueue::CommandQueue(FakeHost& host, std::vector<Command> commands)
    : commands_(std::move(commands)) {
  host.nextRequest = [this](HostRequest& slot) { return Next(slot); };
  auto told = host.onCall;
  host.onCall = [this, told](const FakeHost::Call& call) {
    // A request that could not be failed for good (the port stayed shut) may be
    // done twice; only the command under way counts.
    if (call.name == "RequestDone" && done_ < delivered_) ++done_;
    if (told) told(call);
  };
}

std::int32_t CommandQueue::Next(HostRequest& slot) {
  const bool repeat = done_ < delivered_;
  if (!repeat && delivered_ == commands_.size()) return -1;
  const Command& c = commands_[repeat ? delivered_ - 1 : delivered_];
  if (!repeat) {
    ++delivered_;
    slot.retryCount = 0;  // a new request; a repeat keeps the driver's count
  }
  Put(slot.code, c.code);
  Put(slot.extension, c.extension);
  Put(slot.classValue, c.classValue);
  slot.wakeupTime = c.wakeupTime;
  slot.wakeupDate = c.wakeupDate;
  slot.awaitingReply = 1;
  return 0;
}

}  // namespace pbx::test
