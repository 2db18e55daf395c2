// SPDX-License-Identifier: Apache-2.0
// The site's forwarder: sends the outbox to the chain's centre over MQTT and
// takes the centre's commands into the queue (docs/chain.md).
//
// It runs beside the link on a thread and a SQLite connection of its own, and the
// link never calls it: a record is committed with its outbox entry before the
// driver acknowledges it, whatever the broker does, and an unreachable broker only
// lets the outbox grow. Its own writes are short transactions (a batch of
// PUBACKs, a batch of confirmations, one command), so the link's write lock is
// never held for long.
//
// Entries go out in seq order while the broker is connected and the centre says
// it is online, at most `window` unconfirmed at a time. The broker's PUBACK marks
// an entry published; the centre's confirmation deletes it. One published but not
// confirmed within the confirm timeout is published again, and all of them when
// the centre comes back online: the centre stores a key once.
//
// What keeps the centre from confirming is said once a stretch, in the log, in
// trouble() (the status line, `pbxhost status`, the metrics): the centre holding
// the site's name for another database (its notice), or rows the broker took that
// the centre never confirmed while it says it is online (the broker's access list).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "chain/mqtt_client.h"
#include "host/forward/payload.h"
#include "host/service/console.h"
#include "host/store/store.h"

namespace pbx::host::forward {

inline constexpr int kDefaultWindow = 500;
inline constexpr int kDefaultConfirmTimeoutS = 60;
inline constexpr const char* kPasswordVariable = "PBX_FORWARD_PASSWORD";

struct ForwardSettings {
  std::string site;
  // The address, TLS files, user and password; the client id, the session and
  // the last will are the forwarder's.
  chain::BrokerSettings broker;
  std::chrono::milliseconds confirmTimeout{kDefaultConfirmTimeoutS * 1000};
  int window = kDefaultWindow;
  // The status at most this often while only the outbox changes.
  std::chrono::milliseconds statusEvery{30000};
  // A trouble that lasts is said again at most this often.
  std::chrono::milliseconds troubleEvery{600000};
  // How often the outbox is looked at for new entries.
  std::chrono::milliseconds pollEvery{500};
  // For the status: this program's version and the loaded driver's.
  std::string pbxhostVersion;
  std::string driverVersion;
};

// The link as the status shows it, read from the link's own counters.
struct LinkView {
  std::string link;   // up, down, stopped
  std::string phase;  // as on the status line
  std::optional<std::string> lastRecordAt;
};

// What keeps the centre from confirming this site's rows.
enum class ForwardTrouble {
  kNone,
  kAnotherDatabase,  // the centre holds the site's name for another database
  kUnconfirmed,      // the broker took rows the centre did not confirm
};

// "mqtt://host:port" of the settings, for the log and `pbxhost status`.
std::string BrokerText(const chain::BrokerUrl& url);

class Forwarder {
 public:
  Forwarder(std::string databasePath, ForwardSettings settings, std::function<LinkView()> link,
            Console& console);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Opens the database and starts the thread and the connection; the problem when
  // it cannot (a TLS file the library refuses).
  common::Problem Start();
  // Publishes the offline status, disconnects and joins the thread.
  void Stop();

  // For the status line, from any thread.
  std::int64_t outbox() const { return outbox_.load(); }
  bool connected() const { return connected_.load(); }
  bool hubOnline() const { return hubOnline_.load(); }
  ForwardTrouble troubleKind() const { return troubleKind_.load(); }
  // The trouble in the operator's words; empty when there is none.
  std::string trouble() const;

 private:
  struct Event {
    enum class Kind { kConnected, kDisconnected, kPublished, kMessage } kind;
    int mid = 0;
    std::string topic;
    std::string payload;
  };
  struct Sent {
    std::string table;
    std::int64_t rowId = 0;
    std::chrono::steady_clock::time_point at;
    bool taken = false;  // the broker's PUBACK came
  };

  void Push(Event event);
  void Loop();
  void Handle(const Event& event);
  void Message(const std::string& topic, const std::string& payload);
  void Command(const std::string& payload);
  void Confirm(const std::string& payload);
  void HubStatus(const std::string& payload);
  void Flush();
  void PublishNew();
  void Republish(bool all);
  bool Send(const OutboxEntry& entry);
  void PublishStatus();
  void MaybeStatus();
  void SaveState();
  void Say(const std::string& text, Priority priority = Priority::kInfo);
  void Settled(std::int64_t seq);
  void NoteUnconfirmed(const std::vector<std::int64_t>& due);
  void SetTrouble(ForwardTrouble kind, const std::string& text);
  void ClearTrouble(ForwardTrouble kind, const std::string& said);

  std::string databasePath_;
  ForwardSettings settings_;
  Sender sender_;
  std::function<LinkView()> link_;
  Console& console_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<chain::MqttClient> client_;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Event> events_;
  bool stop_ = false;

  std::atomic<std::int64_t> outbox_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> hubOnline_{false};
  std::atomic<ForwardTrouble> troubleKind_{ForwardTrouble::kNone};
  mutable std::mutex troubleMutex_;
  std::string trouble_;  // under troubleMutex_

  // The forwarder thread's own state.
  std::int64_t cursor_ = 0;                   // the last seq sent in this run
  std::map<int, std::int64_t> inflight_;      // message id -> seq, waiting for PUBACK
  std::map<std::int64_t, Sent> unconfirmed_;  // seq -> sent, not yet confirmed
  std::map<std::pair<std::string, std::int64_t>, std::int64_t> seqOf_;  // (table, row) -> seq
  std::vector<std::int64_t> marks_;
  std::vector<ConfirmedEntry> confirmed_;
  bool republishAll_ = false;
  bool lookAgain_ = true;
  bool countAgain_ = true;
  std::optional<std::int64_t> dataVersion_;
  std::string statusLink_;
  std::int64_t statusOutbox_ = -1;
  std::chrono::steady_clock::time_point statusAt_{};
  std::chrono::steady_clock::time_point countedAt_{};
  std::optional<std::tuple<bool, bool, std::string>> savedState_;
  std::chrono::steady_clock::time_point troubleSaidAt_{};
  // When a confirmation of this database last came (none yet: the epoch).
  std::chrono::steady_clock::time_point confirmedAt_{};
  std::set<std::string> refused_;  // commands without a good id refused this run, said once
  bool troubleShown_ = false;
  bool unreachableShown_ = false;
};

}  // namespace pbx::host::forward
