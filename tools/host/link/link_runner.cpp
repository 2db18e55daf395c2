// SPDX-License-Identifier: Apache-2.0
#include "host/link/link_runner.h"

#include <cstdio>

namespace pbx::host {

namespace {

using Clock = std::chrono::steady_clock;

// One decimal is kept, so 1500 ms reads "1.5 s"; the longest int still fits the 32 bytes.
std::string Seconds(int ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
  return text;
}

}  // namespace

LinkRunner::LinkRunner(Host& host, SerialPort& port, Console& console, RunFunction run,
                       RetryTimings timings)
    : host_(host), port_(port), console_(console), run_(run), timings_(timings) {}

// The stop has to come before the join, or the join would wait for a loop that nobody ended. A
// std::thread destroyed while still joinable terminates the process.
LinkRunner::~LinkRunner() {
  Stop();
  Join();
}

// Call once per Join: assigning to a thread that is still joinable terminates the process.
void LinkRunner::Start() {
  thread_ = std::thread([this] { Loop(); });
}

void LinkRunner::Stop() {
  host_.RequestStop();
}

void LinkRunner::Join() {
  if (thread_.joinable()) thread_.join();
}

// Retries until the port opens, so false means only that a stop was requested.
bool LinkRunner::OpenPort() {
  Backoff backoff(timings_.firstRetryMs, timings_.maxRetryMs);
  std::string shown;  // the reason last reported
  long tries = 0;
  Clock::time_point summaryAt;
  while (!host_.stopping()) {
    const common::Problem problem = port_.Open();
    if (!problem) {
      if (tries > 0) {
        console_.Line("pbxhost: the port is open again after " + std::to_string(tries) +
                      (tries == 1 ? " try" : " tries"));
      }
      return true;
    }
    ++tries;
    host_.SetPhase(LinkPhase::kPortClosed);
    const int wait = backoff.Next();
    const std::string& error = *problem;
    // A new reason is reported at once and restarts the summary clock; the same reason again stays
    // quiet until summaryEveryMs has passed, however many tries that takes.
    if (error != shown) {
      shown = error;
      summaryAt = Clock::now();
      console_.Line("pbxhost: " + error + "; trying again in " + Seconds(wait) +
                        ", then up to every " + Seconds(timings_.maxRetryMs),
                    Priority::kWarning);
    } else if (Clock::now() - summaryAt >= std::chrono::milliseconds(timings_.summaryEveryMs)) {
      summaryAt = Clock::now();
      console_.Line("pbxhost: the port is still closed after " + std::to_string(tries) +
                        " tries (" + error + ")",
                    Priority::kWarning);
    }
    host_.Pause(wait);
  }
  return false;
}

// Pauses before the first probe as well as between probes. The failure flag is cleared only once a
// write succeeds; left set, it would send Loop back here after the next run.
bool LinkRunner::WaitForStore() {
  Backoff backoff(timings_.firstRetryMs, timings_.maxRetryMs);
  host_.SetPhase(LinkPhase::kStoreFailed);
  while (host_.Pause(backoff.Next())) {
    if (host_.StoreWritable()) {
      console_.Line("pbxhost: the database can be written again; the link starts again");
      host_.ClearStoreFailure();
      return true;
    }
  }
  return false;
}

// One pass is one run: open the port, settle the queue, run the driver, close the port, then
// choose the wait by why the run ended. A stop is tested first, so it skips every wait.
void LinkRunner::Loop() {
  while (!host_.stopping()) {
    if (!OpenPort()) break;
    // A failure here is reported and the run still goes ahead.
    try {
      host_.BeginRun();
    } catch (const std::exception& e) {
      console_.Line(std::string("pbxhost: cannot prepare the request queue: ") + e.what(),
                    Priority::kError);
    }
    const std::int32_t result = run_(host_.block());
    host_.EndRun();
    port_.Close();
    if (host_.stopping()) break;
    if (host_.storeFailed()) {
      if (!WaitForStore()) break;
      continue;
    }
    if (host_.portLost()) {
      host_.ClearPortLoss();
      host_.SetPhase(LinkPhase::kPortClosed);
      console_.Line("pbxhost: the port went away; opening it again", Priority::kWarning);
      host_.Pause(timings_.firstRetryMs);
      continue;
    }
    host_.SetPhase(LinkPhase::kRestarting);
    console_.Line("pbxhost: the driver ended its run (" + std::to_string(result) +
                      "); starting it again in " + Seconds(timings_.restartPauseMs),
                  Priority::kNotice);
    host_.Pause(timings_.restartPauseMs);
  }
  port_.Close();
  host_.SetPhase(LinkPhase::kStopped);
}

}  // namespace pbx::host
