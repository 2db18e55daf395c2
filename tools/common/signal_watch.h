// SPDX-License-Identifier: Apache-2.0
// SIGINT and SIGTERM, taken synchronously: blocked in this thread (and in every
// thread started after it), and waited for with a timeout. Made before a program
// starts its threads, so that they inherit the mask and the main thread alone
// sees the signals.
#pragma once

#include <memory>

namespace pbx::common {

class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  // The signal that came within ms, or 0. SIGWINCH (a resized terminal) is
  // watched too, so that a status line is fitted again at once.
  int Wait(int ms);

 private:
  struct Masks;
  std::unique_ptr<Masks> masks_;
};

}  // namespace pbx::common
