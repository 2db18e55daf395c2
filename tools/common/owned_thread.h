// SPDX-License-Identifier: Apache-2.0
// A thread its owner joins, however the owner's scope ends: a return, or an
// exception thrown before the join (a bare std::thread would end the program).
// Before the join, `end` tells the thread's body to finish.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace pbx::common {

class OwnedThread {
 public:
  OwnedThread(std::function<void()> body, std::function<void()> end)
      : end_(std::move(end)), thread_(std::move(body)) {}
  ~OwnedThread() { Join(); }
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  // Tells the body to end and waits for it; once only.
  void Join() {
    if (!thread_.joinable()) return;
    end_();
    thread_.join();
  }

 private:
  std::function<void()> end_;
  std::thread thread_;
};

}  // namespace pbx::common
