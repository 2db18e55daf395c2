// SPDX-License-Identifier: Apache-2.0
// The parts of `pbxhost run` that look after the database on the main thread:
// the WAL's checkpoints, the daily pruning, the queue on the status line and the
// heartbeat that `pbxhost status` reads.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "host/link/host.h"
#include "host/run/run_settings.h"
#include "host/run/subsystem.h"
#include "host/store/store.h"

namespace pbx::host {

// The WAL's checkpoints (a copy into the database and an fsync of it) are made
// here, not on the driver's thread, where one would hold up a record's ACK; the
// WAL stays short, so its frames are written in place.
class Checkpointer : public Subsystem {
 public:
  Checkpointer(Store& status, Store& link);
  void Tick(const Pass& pass) override;

 private:
  Store& status_;
  std::atomic<int> walFrames_{0};
};

// What is older than the settings keep: pruned at the start and once a day.
class Pruner : public Subsystem {
 public:
  Pruner(Store& status, int portNumber, const RunRetention& keep, std::string traceDir,
         Console& console)
      : status_(status),
        portNumber_(portNumber),
        keep_(keep),
        traceDir_(std::move(traceDir)),
        console_(console) {}
  common::Problem Start() override;
  void Tick(const Pass& pass) override;

 private:
  void Prune();

  Store& status_;
  int portNumber_;
  RunRetention keep_;
  std::string traceDir_;
  Console& console_;
  std::chrono::steady_clock::time_point next_;
};

// The commands waiting in the queue, on the status line.
class QueueStatus : public Subsystem {
 public:
  explicit QueueStatus(Store& status) : status_(status) {}
  void AddStatus(std::vector<StatusField>& fields) override;

 private:
  Store& status_;
};

// The heartbeat row of `pbxhost status`: every few seconds, at each change of the
// link's phase, and a last one when the run ends.
class HeartbeatWriter : public Subsystem {
 public:
  HeartbeatWriter(Store& status, int portNumber, const Host& host)
      : status_(status), portNumber_(portNumber), host_(host) {}
  void Tick(const Pass& pass) override;
  void Stop() override { Beat(true); }

 private:
  void Beat(bool ended);

  Store& status_;
  int portNumber_;
  const Host& host_;
  std::chrono::steady_clock::time_point next_;
  LinkPhase beaten_ = LinkPhase::kStopped;
};

}  // namespace pbx::host
