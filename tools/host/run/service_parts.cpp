// SPDX-License-Identifier: Apache-2.0
#include "host/run/service_parts.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/steady_ms.h"
#include "host/link/ole_time.h"
#include "host/run/forward_part.h"
#include "host/service/metrics.h"

namespace pbx::host {

// Carries the link's state outward on the main loop's ticks: to the service manager, to the
// operator's command and to the metrics file. The three parts read one shared Host. Alerts come
// both from its phase, checked at each tick, and from its callback, which only queues them until
// the next tick runs their commands. The metrics add the run's counters to database counts taken
// at construction, so that part must be made before the link stores anything.
ServiceNotes::ServiceNotes(const Host& host)
    : host_(host),
      notifier_(std::getenv("NOTIFY_SOCKET")),
      report_(notifier_, WatchdogInterval(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"),
                                          getpid())) {}

void ServiceNotes::Tick(const Pass& pass) {
  report_.Tick(pass.nowMs, host_.counts().runs.load(), FullStatus(pass.status),
               host_.aliveUntilMs());
}

EventCommands::EventCommands(const RunAlerts& alerts, Host& host, Console& console)
    : host_(host),
      console_(console),
      timeout_(alerts.timeoutS),
      runner_(alerts.command, timeout_, console),
      linkAlerts_(std::int64_t{alerts.alertAfterS} * 1000) {
  // The callback keeps this, so the part must outlive the last alert the host raises.
  host_.onAlert = [this](const AlertEvent& event) {
    const std::lock_guard lock(mutex_);
    raised_.push_back(event);
  };
}

void EventCommands::Tick(const Pass& pass) {
  std::vector<AlertEvent> events =
      linkAlerts_.Tick(pass.nowMs, host_.phase(), IsoDateTime(LocalNow()));
  {
    // Held only while the queue is copied and emptied, so the raising thread never waits for the
    // console or a command.
    const std::lock_guard lock(mutex_);
    events.insert(events.end(), raised_.begin(), raised_.end());
    raised_.clear();
  }
  for (const AlertEvent& event : events) {
    console_.Line("pbxhost: event " + event.kind + ": " + event.text, Priority::kNotice);
    runner_.Raise(event, pass.nowMs);
  }
  runner_.Poll(pass.nowMs);
}

void EventCommands::Stop() {
  // No tick follows Stop, so it polls the runner itself, every 50 ms and for about timeout_ at
  // most.
  for (const auto end = std::chrono::steady_clock::now() + timeout_;
       runner_.running() && std::chrono::steady_clock::now() < end;) {
    runner_.Poll(common::SteadyMs());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

MetricsFile::MetricsFile(std::string path, Store& status, const Host& host,
                         const ForwardPart* forward, Console& console)
    : path_(std::move(path)),
      status_(status),
      host_(host),
      forward_(forward),
      console_(console),
      stored_(status.CountRows()),
      next_(std::chrono::steady_clock::now()) {}

void MetricsFile::Tick(const Pass&) {
  if (std::chrono::steady_clock::now() < next_) return;
  // Stepped from the planned time, not from now, so late passes don't shift the schedule; the
  // first tick writes at once.
  next_ += std::chrono::seconds(kMetricsEverySeconds);
  Write();
}

void MetricsFile::Write() {
  const SessionCounts& n = host_.counts();
  MetricsSnapshot m;
  m.linkUp = host_.phase() == LinkPhase::kUp;
  // With 1000 calls stored at construction and 12 counted since, the file shows 1012.
  m.rows = stored_;
  m.rows.calls += n.calls;
  m.rows.wakeups += n.wakeups;
  m.rows.roomStatus += n.roomStatus;
  m.rows.alarmAcks += n.alarmAcks;
  m.rows.alarms += n.alarms;
  m.rows.classReports += n.classReports;
  m.rows.events += n.events;
  m.rows.copies += n.copies;
  m.rows.done += n.requestsDone;
  m.rows.failed += n.requestsFailed;
  m.rows.unconfirmed += n.requestsUnconfirmed;
  try {
    m.rows.pending = status_.PendingCount();
  } catch (const std::exception&) {
    // A busy or failing database: the last count it gave.
  }
  if (n.lastRecordUnix.load() > 0) m.lastRecordUnix = n.lastRecordUnix.load();
  m.runs = n.runs;
  m.storeFailures = n.storeFailures;
  if (forward_ != nullptr) m.forward = forward_->Metrics();
  if (more) m.more = more();
  std::string error;
  if (!WriteFileAtomically(path_, MetricsText(m), error))
    console_.Line("pbxhost: cannot write the metrics file " + error, Priority::kWarning);
}

}  // namespace pbx::host
