// SPDX-License-Identifier: Apache-2.0
// The main loop of `pbxhost run`: it starts the parts and the link, watches the
// signals, ticks every part twice a second, and stops them all when the link has
// ended. A new part of the run is one more Add.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "host/link/link_session.h"
#include "host/run/subsystem.h"

namespace pbx::host {

// What the supervisor runs: the link's session (SessionLink), or a test's.
class SupervisedLink {
 public:
  virtual ~SupervisedLink() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;  // asks; the phase becomes kStopped when the link has ended
  virtual void Join() = 0;
  virtual LinkPhase phase() const = 0;
  virtual std::vector<StatusField> StatusFields() const = 0;
};

// The link of `pbxhost run`.
class SessionLink final : public SupervisedLink {
 public:
  explicit SessionLink(LinkSession& session) : session_(session) {}
  void Start() override { session_.Start(); }
  void Stop() override { session_.Stop(); }
  void Join() override { session_.Join(); }
  LinkPhase phase() const override { return session_.host().phase(); }
  std::vector<StatusField> StatusFields() const override { return session_.host().StatusFields(); }

 private:
  LinkSession& session_;
};

// Waits up to ms for SIGINT, SIGTERM or SIGWINCH: the one that came, or 0.
using SignalWait = std::function<int(int ms)>;

class Supervisor {
 public:
  Supervisor(SupervisedLink& link, Console& console, SignalWait wait)
      : link_(link), console_(console), wait_(std::move(wait)) {}
  ~Supervisor() {
    while (!parts_.empty())
      parts_.pop_back();  // the last added first: a part may use one added before it
  }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Parts are started, ticked and stopped in the order they are added, and
  // destroyed in the reverse order (after the link's thread has ended).
  template <typename Part>
  Part& Add(std::unique_ptr<Part> part) {
    Part& added = *part;
    parts_.push_back(std::move(part));
    return added;
  }

  // Until the link has stopped: one of exitcode's values. A part that cannot
  // start is reported on err and the link never starts.
  int Run(std::ostream& err);

 private:
  void WatchSignals();
  void RunPass();
  void StopAll();

  SupervisedLink& link_;
  Console& console_;
  SignalWait wait_;
  std::vector<std::unique_ptr<Subsystem>> parts_;
  bool stopping_ = false;
  LinkPhase shown_ = LinkPhase::kStopped;
};

}  // namespace pbx::host
