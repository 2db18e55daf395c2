// SPDX-License-Identifier: Apache-2.0
// What pbxsim saw on the line, written down for a test to check afterwards: one
// line for each record the driver acknowledged, as it happens, and a summary of the
// session when the simulator stops. Every line is comma-separated and starts with
// its tag:
//
//   acked,<the record as the host stores it: see sim/lib/host_view.h>
//   link-starts,<n>   logins,<n>   link-ends,<n>   link-up,<0|1>   clock,<YYYY-MM-DD HH:MM>
//   wakeup,<extension>,<HH:MM>   class,<extension>,<n>   closed,<extension>
//   meter-cleared,<extension>    commands,<n>
//   records-acked,<n>   records-sent,<n>   duplicate-sends,<n>   answers-lost,<n>   held,<n>
#pragma once

#include <fstream>
#include <string>

#include "sim/lib/exchange.h"

namespace pbx::simapp {

class Ledger {
 public:
  // Starts the file anew; ok() tells whether it could be opened.
  explicit Ledger(const std::string& path);
  bool ok() const { return out_.good(); }

  void Acked(const pbxsim::Record& record);
  void Summary(const pbxsim::Exchange& pbx);

 private:
  void Line(const std::string& text);

  std::ofstream out_;
};

}  // namespace pbx::simapp
