// SPDX-License-Identifier: Apache-2.0
#include "host/run/store_upkeep.h"

#include <unistd.h>

#include "host/link/ole_time.h"
#include "host/run/local_iso.h"
#include "host/store/retention.h"

namespace pbx::host {

namespace {

// The WAL is checkpointed beyond this many frames (about 1 MB); the link's own
// connection only beyond the backstop (40 MB), when nothing else did.
constexpr int kCheckpointFrames = 256;
constexpr int kWalBackstopFrames = 10000;

// A heartbeat every 5 s; `status` takes one older than 15 s for a run that no
// longer lives.
constexpr auto kBeatEvery = std::chrono::seconds(5);

}  // namespace

Checkpointer::Checkpointer(Store& status, Store& link) : status_(status) {
  link.db().LeaveCheckpoints(walFrames_, kWalBackstopFrames);
}

void Checkpointer::Tick(const Pass&) {
  if (walFrames_.load() < kCheckpointFrames) return;
  try {
    status_.db().Checkpoint();
  } catch (const SqliteError&) {
    // Tried again at the next pass; the link's backstop keeps the WAL bounded.
  }
}

common::Problem Pruner::Start() {
  Prune();
  next_ = std::chrono::steady_clock::now() + std::chrono::hours(24);
  return std::nullopt;
}

void Pruner::Tick(const Pass&) {
  if (std::chrono::steady_clock::now() < next_) return;
  next_ += std::chrono::hours(24);
  Prune();
}

void Pruner::Prune() {
  const CivilTime now = LocalNow();
  try {
    const int rows = status_.PruneLog(KeepFrom(now, keep_.logKeepDays));
    if (rows > 0) {
      console_.Line("pbxhost: pruned " + std::to_string(rows) + " operator log lines older than " +
                    std::to_string(keep_.logKeepDays) + " days");
    }
  } catch (const std::exception& e) {
    console_.Line(std::string("pbxhost: cannot prune the operator log: ") + e.what(),
                  Priority::kWarning);
  }
  if (traceDir_.empty()) return;
  const int files = PruneTraceFiles(traceDir_, portNumber_, now, keep_.traceKeepDays);
  if (files > 0) {
    console_.Line("pbxhost: deleted " + std::to_string(files) + " trace files older than " +
                  std::to_string(keep_.traceKeepDays) + " days in " + traceDir_);
  }
}

void QueueStatus::AddStatus(std::vector<StatusField>& fields) {
  try {
    const std::string pending = std::to_string(status_.PendingCount());
    fields.push_back({"queue " + pending + " pending", "queue " + pending, 1});
  } catch (const std::exception&) {
    // A busy or failing database: the line goes without the queue.
  }
}

void HeartbeatWriter::Tick(const Pass&) {
  if (std::chrono::steady_clock::now() < next_ && host_.phase() == beaten_) return;
  next_ = std::chrono::steady_clock::now() + kBeatEvery;
  beaten_ = host_.phase();
  Beat(false);
}

void HeartbeatWriter::Beat(bool ended) {
  const SessionCounts& n = host_.counts();
  try {
    status_.Beat({portNumber_, getpid(), IsoDateTime(LocalNow()),
                  ended ? "stopped" : PhaseName(host_.phase()),
                  host_.phase() == LinkPhase::kStoreFailed, LocalIso(n.lastRecordUnix.load()),
                  LocalIso(n.lastAnswerUnix.load())});
  } catch (const std::exception&) {
    // A database that cannot be written now: status sees the beat grow old.
  }
}

}  // namespace pbx::host
