// SPDX-License-Identifier: Apache-2.0
#include "hub.h"

#include <sys/select.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "batch_queue.h"
#include "chain/names.h"
#include "common/owned_thread.h"
#include "payload.h"
#include "store.h"

namespace pbx::hub {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kMinDatabasePause{250};
// A confirmation names at most this many keys, so that its payload stays small.
constexpr std::size_t kKeysPerConfirm = 1000;

class Hub {
 public:
  Hub(const HubOptions& options, const std::atomic<bool>& stop, const LogLine& log)
      : options_(options), stop_(stop), log_(log), queue_(options.queueLimit) {}

  std::string Run() {
    chain::BrokerSettings broker = options_.broker;
    broker.cleanSession = false;
    broker.will = chain::BrokerSettings::Will{std::string(chain::kHubStatusTopic),
                                              HubStatusPayload(false), true};
    chain::MqttHandlers handlers;
    handlers.connected = [this](bool sessionPresent) { OnConnected(sessionPresent); };
    handlers.disconnected = [this](std::string_view reason) { OnDisconnected(reason); };
    handlers.message = [this](std::string_view topic, std::string_view payload) {
      OnMessage(topic, payload);
    };
    handlers.published = [this](int mid) { OnPublished(mid); };
    mqtt_ = std::make_unique<chain::MqttClient>(broker, handlers);
    if (common::Problem problem = mqtt_->Start()) return *problem;

    // Whatever ends this scope, the two threads are told to end and joined.
    common::OwnedThread writer([this] { Writer(); }, [this] { End(); });
    common::OwnedThread commander([this] { Commander(); }, [this] { End(); });
    while (!stop_)
      std::this_thread::sleep_for(milliseconds(50));
    writer.Join();
    commander.Join();
    PublishOffline();
    mqtt_->Stop();
    return {};
  }

 private:
  // Asked to stop, or the run's scope ended: the threads finish.
  bool Stopping() const { return stop_ || ending_; }
  void End() {
    ending_ = true;
    queue_.Close();
  }

  // ---- the MQTT thread ----

  void OnConnected(bool sessionPresent) {
    log_(std::string("pbxhub: connected to the broker (") +
         (sessionPresent ? "its session kept what came meanwhile" : "a new session") + ")");
    mqtt_->Subscribe(chain::kAllRecordsFilter, 1);
    mqtt_->Subscribe(chain::kAllStatusFilter, 1);
    mqtt_->Publish(chain::kHubStatusTopic, HubStatusPayload(true), 1, true);
    brokerDown_ = false;
  }

  void OnDisconnected(std::string_view reason) {
    if (Stopping() || brokerDown_.exchange(true)) return;
    log_("pbxhub: no broker (" + std::string(reason) + "); connecting again");
  }

  void OnMessage(std::string_view topic, std::string_view payload) {
    if (topic == chain::kHubStatusTopic) return;  // our own status, under pbx/+/status
    Parsed parsed = ParseInbound(topic, payload);
    if (!parsed.message) {
      log_("pbxhub: dropped a message on " + std::string(topic) + ": " + parsed.refusal);
      return;
    }
    // Held here while the queue is full: the broker keeps the rest meanwhile. A
    // message that comes while stopping is not stored, so never confirmed: its
    // site sends it again.
    queue_.Push(std::move(*parsed.message));
  }

  void OnPublished(int mid) {
    std::lock_guard lock(publishMutex_);
    if (mid == offlineMid_) {
      offlineAcked_ = true;
      offlineDone_.notify_all();
      return;
    }
    // Not a command's: a confirmation's or the status's, nothing to note.
    const auto it = commandMids_.find(mid);
    if (it == commandMids_.end()) return;
    acked_.push_back(it->second);
    commandMids_.erase(it);
  }

  // ---- the database ----

  bool Pause(milliseconds& pause) {
    const auto until = Clock::now() + pause;
    while (Clock::now() < until) {
      if (Stopping()) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    pause = std::min(pause * 2, options_.maxDatabasePause);
    return true;
  }

  // A connection, tried again with a growing pause; null once stopping.
  std::unique_ptr<PgConnection> Connect(const char* who) {
    milliseconds pause = kMinDatabasePause;
    bool told = false;
    while (!Stopping()) {
      try {
        auto db = std::make_unique<PgConnection>(options_.conninfo);
        if (told) log_(std::string("pbxhub: ") + who + ": the database is back");
        return db;
      } catch (const PgError& e) {
        if (!told)
          log_(std::string("pbxhub: ") + who + ": no database (" + e.what() + "); trying again");
        told = true;
      }
      if (!Pause(pause)) break;
    }
    return nullptr;
  }

  // ---- the writer thread: batches into PostgreSQL, then the confirmations ----

  void Writer() {
    std::unique_ptr<PgConnection> db = Connect("writer");
    while (true) {
      std::vector<Inbound> batch =
          queue_.PopBatch(options_.batch, milliseconds(200), options_.gather);
      if (batch.empty()) {
        if (queue_.drained()) break;
        continue;
      }
      if (!Store(db, batch)) {
        log_("pbxhub: stopped before the database took a batch of " + std::to_string(batch.size()) +
             "; its sites send it again");
      }
    }
  }

  // Writes the batch until it is committed (true), or the hub stops meanwhile.
  bool Store(std::unique_ptr<PgConnection>& db, const std::vector<Inbound>& batch) {
    milliseconds pause = kMinDatabasePause;
    while (true) {
      if (!db) db = Connect("writer");
      if (!db) return false;
      try {
        BatchOutcome outcome;
        try {
          outcome = WriteBatch(*db, batch, false);
        } catch (const PgError& e) {
          if (!e.dataError() || e.connectionLost()) throw;
          log_(std::string("pbxhub: the database refused a batch (") + e.what() +
               "); storing its messages one by one");
          outcome = WriteBatch(*db, batch, true);
        }
        for (const std::string& refused : outcome.refused)
          log_("pbxhub: dropped " + refused);
        for (const auto& [site, keys] : outcome.conflicts)
          log_("pbxhub: site " + site + ": " + std::to_string(keys.size()) +
               " rows came again under a stored key with other content (the first " + keys.front() +
               "): each stored beside the first as a new version of its key (a restored copy "
               "of the site's database?)");
        Confirm(outcome.committed);
        Hold(outcome.held);
        return true;
      } catch (const PgError& e) {
        log_(std::string("pbxhub: a batch of ") + std::to_string(batch.size()) +
             " was not stored (" + e.what() + "); writing it again");
        if (e.connectionLost() || !db->ok()) db.reset();
        if (!Pause(pause)) return false;
      }
    }
  }

  void Confirm(const std::map<SiteDatabase, std::vector<ConfirmedRow>>& committed) {
    for (const auto& [pair, rows] : committed) {
      const auto& [site, database] = pair;
      for (std::size_t from = 0; from < rows.size(); from += kKeysPerConfirm) {
        const std::vector<ConfirmedRow> part(
            rows.begin() + static_cast<std::ptrdiff_t>(from),
            rows.begin() +
                static_cast<std::ptrdiff_t>(std::min(rows.size(), from + kKeysPerConfirm)));
        if (!mqtt_->Publish(chain::ConfirmTopic(site), ConfirmPayload(site, database, part), 1,
                            false))
          log_("pbxhub: " + std::to_string(part.size()) + " keys of " + site +
               " stored but not confirmed (no broker); the site sends them again");
      }
    }
  }

  // Rows of a database that is not its site's: said at once, then once a stretch
  // (again at once when its pbxhost connects again), in the log and to the site.
  void Hold(const std::map<SiteDatabase, HeldBack>& held) {
    const auto now = Clock::now();
    for (const auto& [pair, h] : held) {
      const auto& [site, database] = pair;
      const auto said = heldSaidAt_.find(pair);
      if (!h.cameOnline && said != heldSaidAt_.end() && now - said->second < options_.heldEvery)
        continue;
      if (h.rows == 0 && !h.cameOnline) continue;
      heldSaidAt_[pair] = now;
      log_("pbxhub: site " + site + ": database " + database + " is not the site's (the centre " +
           "holds it for " + h.current + "): its rows are held back in its outbox; `pbxhub " +
           "site adopt " + site + " " + database + "` makes it the site's (a reinstall or a " +
           "restore), or give that pbxhost another --site");
      mqtt_->Publish(chain::ConfirmTopic(site), HeldNoticePayload(site, database, h.current), 1,
                     false);
    }
  }

  // ---- the commander thread: open commands to their sites ----

  void Commander() {
    std::unique_ptr<PgConnection> db;
    std::map<std::string, Clock::time_point> lastSent;
    milliseconds pause = kMinDatabasePause;
    while (!Stopping()) {
      if (!db) {
        db = Connect("commands");
        if (!db) break;
      }
      try {
        db->Exec(std::string("LISTEN ") + kCommandsChannel);
        db->Exec(std::string("LISTEN ") + kSitesChannel);
        while (!Stopping()) {
          PublishCommands(*db, lastSent);
          for (const std::string& adopted : WaitForNotice(*db, milliseconds(1000)))
            Adopted(adopted);
          pause = kMinDatabasePause;
        }
      } catch (const PgError& e) {
        log_(std::string("pbxhub: commands: ") + e.what());
        if (e.connectionLost() || !db->ok()) db.reset();
        if (!Pause(pause)) break;
      }
    }
  }

  void PublishCommands(PgConnection& db, std::map<std::string, Clock::time_point>& lastSent) {
    std::vector<std::string> acked;
    {
      std::lock_guard lock(publishMutex_);
      acked.swap(acked_);
    }
    MarkPublished(db, acked);
    const std::vector<Command> open = OpenCommands(db);
    const auto now = Clock::now();
    std::map<std::string, Clock::time_point> still;
    for (const Command& c : open) {
      const auto last = lastSent.find(c.id);
      if (last != lastSent.end() && now - last->second < options_.commandTimeout) {
        still.insert(*last);
        continue;
      }
      // Published and noted under the lock, so that its PUBACK, which may come
      // at once on the MQTT thread, finds it noted.
      std::lock_guard lock(publishMutex_);
      const auto mid = mqtt_->Publish(chain::CommandsTopic(c.site), CommandPayload(c), 1, false);
      if (!mid) continue;  // no broker: again at the next round
      still[c.id] = now;
      commandMids_[*mid] = c.id;
    }
    lastSent.swap(still);
  }

  // An operator adopted a database for a site ("<site>/<database>"): its
  // pbxhost sends what it holds at once rather than at its confirm timeout.
  void Adopted(const std::string& which) {
    const std::size_t slash = which.find('/');
    if (slash == std::string::npos) return;
    const std::string site = which.substr(0, slash);
    const std::string database = which.substr(slash + 1);
    log_("pbxhub: site " + site + ": database " + database + " adopted; its rows are stored");
    mqtt_->Publish(chain::ConfirmTopic(site), AdoptedNoticePayload(site, database), 1, false);
  }

  // Up to `wait` for a NOTIFY (a command queued, a database adopted); the
  // adoptions' payloads. Throws when the connection went.
  static std::vector<std::string> WaitForNotice(PgConnection& db, milliseconds wait) {
    std::vector<std::string> adopted;
    const int socket = PQsocket(db.raw());
    if (socket < 0) throw PgError("the database connection has no socket", "", true);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval timeout{static_cast<time_t>(wait.count() / 1000),
                    static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    if (select(socket + 1, &readable, nullptr, nullptr, &timeout) <= 0) return adopted;
    if (PQconsumeInput(db.raw()) == 0)
      throw PgError(PQerrorMessage(db.raw()), "", PQstatus(db.raw()) != CONNECTION_OK);
    while (PGnotify* notice = PQnotifies(db.raw())) {
      if (std::string_view(notice->relname) == kSitesChannel) adopted.push_back(notice->extra);
      PQfreemem(notice);
    }
    return adopted;
  }

  // ---- the end ----

  void PublishOffline() {
    std::unique_lock lock(publishMutex_);
    const auto mid = mqtt_->Publish(chain::kHubStatusTopic, HubStatusPayload(false), 1, true);
    if (!mid) return;
    offlineMid_ = *mid;
    offlineDone_.wait_for(lock, std::chrono::seconds(3), [this] { return offlineAcked_; });
  }

  const HubOptions& options_;
  const std::atomic<bool>& stop_;
  std::atomic<bool> ending_{false};
  const LogLine& log_;
  BatchQueue<Inbound> queue_;
  std::unique_ptr<chain::MqttClient> mqtt_;
  std::atomic<bool> brokerDown_{false};
  std::map<SiteDatabase, Clock::time_point> heldSaidAt_;  // the writer thread's

  std::mutex publishMutex_;
  std::map<int, std::string> commandMids_;  // a command's PUBACK, by message id
  std::vector<std::string> acked_;          // commands the broker took, to be marked published
  int offlineMid_ = -1;
  bool offlineAcked_ = false;
  std::condition_variable offlineDone_;
};

}  // namespace

std::string HubStatusPayload(bool online) {
  return std::string(R"({"schema":)") + std::to_string(chain::kWireSchema) + R"(,"state":")" +
         (online ? "online" : "offline") + "\"}";
}

std::string RunHub(const HubOptions& options, const std::atomic<bool>& stop, const LogLine& log) {
  Hub hub(options, stop, log);
  return hub.Run();
}

}  // namespace pbx::hub
