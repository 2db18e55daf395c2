// SPDX-License-Identifier: Apache-2.0
// Alerts: the operator's command (`--on-event`) told of what needs a person, in
// the manner of a UPS monitor's notify command. The command is run without a
// shell, with the event in its environment:
//   PBX_EVENT      link-down, link-up, port-closed, login-refused, command-failed,
//                  wakeup-unanswered, alarm or store-failed
//   PBX_EXTENSION  the extension it concerns (empty for the link's events)
//   PBX_TIME       when it happened, ISO 8601 local time
//   PBX_TEXT       one line for a person
// It has a time-out, and at most one command runs per kind of event: an event
// whose kind's command still runs is not passed on (and said so).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/link/host.h"

namespace pbx::host {

inline constexpr int kDefaultAlertAfterS = 60;
inline constexpr int kDefaultEventTimeoutS = 10;

// Which of the link's states raise an event, on the main loop's ticks:
//  - link-down once the link has not been up for alertAfterMs (since the start,
//    or since it was last up), not on every report of a failing line;
//  - link-up when it is up again after a link-down;
//  - port-closed, login-refused and store-failed each time the link enters that
//    state.
class LinkAlerts {
 public:
  explicit LinkAlerts(std::int64_t alertAfterMs) : alertAfterMs_(alertAfterMs) {}
  std::vector<AlertEvent> Tick(std::int64_t nowMs, LinkPhase phase, const std::string& time);

 private:
  std::int64_t alertAfterMs_;
  std::optional<std::int64_t> downSince_;  // not up since
  bool downRaised_ = false;
  std::optional<LinkPhase> last_;
};

// Runs the command for events; Poll reaps the commands that ended and stops those
// past their time-out (SIGTERM, then SIGKILL a second later).
class AlertRunner {
 public:
  AlertRunner(std::string command, std::chrono::milliseconds timeout, Console& console);
  ~AlertRunner();  // stops what still runs
  AlertRunner(const AlertRunner&) = delete;
  AlertRunner& operator=(const AlertRunner&) = delete;

  // False when one of its kind still runs, or the command cannot be started.
  bool Raise(const AlertEvent& event, std::int64_t nowMs);
  void Poll(std::int64_t nowMs);
  bool running() const { return !running_.empty(); }

 private:
  struct Running {
    pid_t pid;
    std::int64_t deadlineMs;
    bool termSent = false;
  };
  std::string command_;
  std::chrono::milliseconds timeout_;
  Console& console_;
  std::map<std::string, Running> running_;  // by kind
};

}  // namespace pbx::host
