// SPDX-License-Identifier: Apache-2.0
#include "host/service/alerts.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <utility>

extern char** environ;

namespace pbx::host {

namespace {

constexpr std::int64_t kKillAfterTermMs = 1000;

bool Down(LinkPhase phase) {
  return phase != LinkPhase::kUp && phase != LinkPhase::kStopped;
}

}  // namespace

std::vector<AlertEvent> LinkAlerts::Tick(std::int64_t nowMs, LinkPhase phase,
                                         const std::string& time) {
  std::vector<AlertEvent> events;
  const bool entered = last_ != phase;
  last_ = phase;
  if (entered) {
    if (phase == LinkPhase::kPortClosed)
      events.push_back({"port-closed", "", time, "the serial port is closed or gone"});
    if (phase == LinkPhase::kLoginRefused)
      events.push_back({"login-refused", "", time, "the exchange refused the host login"});
    if (phase == LinkPhase::kStoreFailed)
      events.push_back(
          {"store-failed", "", time, "the database cannot be written; the link pauses"});
  }
  if (!Down(phase)) {
    if (downRaised_ && phase == LinkPhase::kUp)
      events.push_back({"link-up", "", time, "the exchange answers again"});
    downSince_.reset();
    downRaised_ = false;
    return events;
  }
  if (!downSince_) downSince_ = nowMs;
  if (!downRaised_ && nowMs - *downSince_ >= alertAfterMs_) {
    downRaised_ = true;
    events.push_back({"link-down", "", time,
                      std::string("the link has not been up for ") +
                          std::to_string(alertAfterMs_ / 1000) + " s (" + PhaseName(phase) + ")"});
  }
  return events;
}

AlertRunner::AlertRunner(std::string command, std::chrono::milliseconds timeout, Console& console)
    : command_(std::move(command)), timeout_(timeout), console_(console) {}

AlertRunner::~AlertRunner() {
  for (auto& [kind, r] : running_) {
    ::kill(-r.pid, SIGKILL);
    ::waitpid(r.pid, nullptr, 0);
  }
}

bool AlertRunner::Raise(const AlertEvent& event, std::int64_t nowMs) {
  Poll(nowMs);
  if (running_.count(event.kind) != 0) {
    console_.Line("pbxhost: event " + event.kind + " not passed on: the command for the last " +
                      event.kind + " still runs",
                  Priority::kWarning);
    return false;
  }
  // The event goes in the environment, never through a shell: its text cannot
  // change what runs.
  std::vector<std::string> variables;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("PBX_EVENT=") && !v.starts_with("PBX_EXTENSION=") &&
        !v.starts_with("PBX_TIME=") && !v.starts_with("PBX_TEXT=") &&
        !v.starts_with("PBX_HOST_PASSWORD="))
      variables.emplace_back(v);
  }
  variables.push_back("PBX_EVENT=" + event.kind);
  variables.push_back("PBX_EXTENSION=" + event.extension);
  variables.push_back("PBX_TIME=" + event.time);
  variables.push_back("PBX_TEXT=" + event.text);
  std::vector<char*> envp;
  for (std::string& v : variables)
    envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = command_;
  char* argv[] = {program.data(), nullptr};
  // A process group of its own, so that a time-out stops whatever it started too.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, command_.c_str(), nullptr, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    console_.Line("pbxhost: cannot run the event command " + command_, Priority::kError);
    return false;
  }
  running_[event.kind] = {pid, nowMs + timeout_.count()};
  return true;
}

void AlertRunner::Poll(std::int64_t nowMs) {
  for (auto it = running_.begin(); it != running_.end();) {
    Running& r = it->second;
    int status = 0;
    if (::waitpid(r.pid, &status, WNOHANG) == r.pid) {
      if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && !r.termSent) {
        console_.Line("pbxhost: the event command for " + it->first + " failed (" +
                          (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                             : std::string("a signal")) +
                          ")",
                      Priority::kWarning);
      }
      it = running_.erase(it);
      continue;
    }
    if (!r.termSent && nowMs >= r.deadlineMs) {
      r.termSent = true;
      ::kill(-r.pid, SIGTERM);
      console_.Line("pbxhost: the event command for " + it->first + " ran past its " +
                        std::to_string(timeout_.count() / 1000) + " s; stopped",
                    Priority::kWarning);
    } else if (r.termSent && nowMs >= r.deadlineMs + kKillAfterTermMs) {
      ::kill(-r.pid, SIGKILL);
    }
    ++it;
  }
}

}  // namespace pbx::host
