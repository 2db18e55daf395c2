#include "link_runner.h"

#include <cstdio>

namespace pbx::host {

LinkRunner::LinkRunner(Host& host, SerialPort& port, Console& console, RunFunction run,
                       int restartPauseMs)
    : host_(host), port_(port), console_(console), run_(run), restartPauseMs_(restartPauseMs) {}

LinkRunner::~LinkRunner() {
  Stop();
  Join();
}

void LinkRunner::Start() {
  thread_ = std::thread([this] { Loop(); });
}

void LinkRunner::Stop() {
  host_.RequestStop();
}

void LinkRunner::Join() {
  if (thread_.joinable()) thread_.join();
}

void LinkRunner::Loop() {
  std::string lastError;
  while (!host_.stopping()) {
    if (const std::string error = port_.Open(); !error.empty()) {
      host_.SetPhase(LinkPhase::kPortClosed);
      if (error != lastError) console_.Line("pbxhost: " + error + "; trying again");
      lastError = error;
      host_.Pause(restartPauseMs_);
      continue;
    }
    lastError.clear();
    try {
      host_.BeginRun();
    } catch (const std::exception& e) {
      console_.Line(std::string("pbxhost: cannot prepare the request queue: ") + e.what());
    }
    const std::int32_t result = run_(host_.block());
    port_.Close();
    if (host_.stopping()) break;
    host_.SetPhase(LinkPhase::kRestarting);
    char pause[32];
    std::snprintf(pause, sizeof pause, "%.1f", restartPauseMs_ / 1000.0);
    console_.Line("pbxhost: the driver ended its run (" + std::to_string(result) +
                  "); starting it again in " + pause + " s");
    host_.ClearStoreFailure();
    host_.Pause(restartPauseMs_);
  }
  port_.Close();
  host_.SetPhase(LinkPhase::kStopped);
}

}  // namespace pbx::host
