// SPDX-License-Identifier: Apache-2.0
// A host's queue of commands for the exchange, as GetNextRequest serves it: the
// next command when the one before is done, and the same one again while the
// driver repeats it (a real host hands back the request being repeated).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pbxdriver/pbxdriver.h"
#include "support/fake_host.h"

namespace pbx::test {

struct Command {
  std::string code;
  std::string extension;
  std::string classValue;
  PbxDateTime wakeupTime{};
  PbxDateTime wakeupDate{};
};

class CommandQueue {
 public:
  // Takes over the host's GetNextRequest and watches its RequestDone.
  CommandQueue(FakeHost& host, std::vector<Command> commands);

  bool AllDone() const { return done_ == commands_.size(); }
  std::size_t done() const { return done_; }

 private:
  std::int32_t Next(HostRequest& slot);

  std::vector<Command> commands_;
  std::size_t delivered_ = 0;  // commands handed to the driver so far
  std::size_t done_ = 0;       // commands the driver reported done
};

}  // namespace pbx::test
