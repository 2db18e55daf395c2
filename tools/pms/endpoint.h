// SPDX-License-Identifier: Apache-2.0
// One side of a PMS connection as the connection loop drives it: bytes in and
// out, time passed in. The interface's Session and pbxpmssim's PMS both are one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pms/clock.h"

namespace pbx::pms {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void Connected(const Instant& now) = 0;
  virtual void Disconnected(const Instant& now) = 0;
  virtual void Receive(std::string_view bytes, const Instant& now) = 0;
  virtual void Tick(const Instant& now) = 0;
  virtual std::string TakeOutput() = 0;
  virtual void Written(const Instant& now) = 0;
  // False once the endpoint wants the connection closed (LE, a dead link).
  virtual bool Open() const = 0;
};

}  // namespace pbx::pms
