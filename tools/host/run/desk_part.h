// SPDX-License-Identifier: Apache-2.0
// The front desk of `pbxhost run`: its HTTP server on its own threads and its own
// connection to the database, started before the link.
#pragma once

#include <functional>
#include <memory>

#include "host/desk/desk.h"
#include "host/run/run_settings.h"
#include "host/run/subsystem.h"

namespace pbx::host {

class DeskPart : public Subsystem {
 public:
  DeskPart(RunDesk settings, const LinkConfig& link, Host& host, std::function<CivilTime()> now,
           Console& console)
      : settings_(std::move(settings)),
        link_(link),
        host_(host),
        now_(std::move(now)),
        console_(console) {}
  common::Problem Start() override;

 private:
  RunDesk settings_;
  const LinkConfig& link_;
  Host& host_;
  std::function<CivilTime()> now_;
  Console& console_;
  std::unique_ptr<Desk> desk_;  // its server stops when it goes
};

}  // namespace pbx::host
