// SPDX-License-Identifier: Apache-2.0
// The PMS link inside `pbxhost run`: one thread of its own that connects to the
// PMS (or accepts it, from the allowed addresses only), drives the link and the
// engine over that connection, and connects again when it ends. Everything the
// engine needs is in the database: the exchange's records and the commands' ends
// are read from it (exchange_feed.h, queued_commands.h), its own state is kept in
// it (pms_store.h), so the driver's thread and this one share nothing but the
// file. Every Session and Engine call stays on this thread.
//
// The operator log and the journal get the engine's events, which never carry a
// guest's name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/pms/pms_config.h"
#include "host/service/console.h"
#include "pms/clock.h"

namespace pbx::host {

// What the status line, `pbxhost status` and the metrics show of the link.
struct PmsView {
  std::string state = "down";  // down, listening, connecting, starting, alive
  std::string peer;            // the PMS's address while connected
  std::int64_t connections = 0;
  std::int64_t queued = 0;  // postings waiting for the link, and the one sent
  std::int64_t posted = 0;
  std::int64_t refused = 0;
  std::int64_t held = 0;
  std::int64_t guests = 0;
};

class PmsLink {
 public:
  PmsLink(PmsConfig config, std::string databasePath, Console& console);
  ~PmsLink();
  PmsLink(const PmsLink&) = delete;
  PmsLink& operator=(const PmsLink&) = delete;

  // Checks the settings, opens the database and the listener, starts the thread;
  // the problem in the operator's words, or "" when it runs.
  std::string Start();
  // Ends the link (LE) and joins the thread.
  void Stop();
  // A database swap at the next chance (any thread).
  void RequestSwap() { swapAsked_ = true; }
  // The port a listening link is bound to (a listener at port 0 gets one).
  int listenPort() const { return listenPort_; }

  PmsView View() const;
  StatusField Field() const;

 private:
  struct Running;
  void Loop();
  void Serve(int fd, const std::string& peer);
  int NextConnection(std::string& peer);
  void Pass(const pms::Instant& now);
  void Show(const std::string& text, Priority priority = Priority::kInfo);
  void SetState(const std::string& state, const std::string& peer = {});
  bool Wait(int ms);

  PmsConfig config_;
  std::string databasePath_;
  Console& console_;
  std::unique_ptr<Running> running_;
  int listener_ = -1;
  int listenPort_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> swapAsked_{false};
  std::thread thread_;
  mutable std::mutex viewMutex_;
  PmsView view_;
};

}  // namespace pbx::host
