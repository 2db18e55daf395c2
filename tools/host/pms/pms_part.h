// SPDX-License-Identifier: Apache-2.0
// The PMS link as a part of `pbxhost run`: started before the exchange's link,
// shown on the status line, stopped once the exchange's link has ended (so that
// the last records it stored still reach the PMS link's store).
#pragma once

#include <string>
#include <vector>

#include "host/pms/pms_link.h"
#include "host/run/subsystem.h"

namespace pbx::host {

class PmsPart : public Subsystem {
 public:
  PmsPart(const PmsConfig& config, const std::string& databasePath, Console& console)
      : link_(config, databasePath, console) {}
  common::Problem Start() override { return common::ProblemOf(link_.Start()); }
  void AddStatus(std::vector<StatusField>& fields) override { fields.push_back(link_.Field()); }
  void Stop() override { link_.Stop(); }
  // The metrics file's families of the link.
  std::string Metrics() const;

 private:
  PmsLink link_;
};

}  // namespace pbx::host
