// SPDX-License-Identifier: Apache-2.0
#include "forward/forwarder.h"

#include <ctime>

#include "chain/names.h"
#include "checks.h"
#include "forward/payload.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx::host::forward {

namespace {

using Clock = std::chrono::steady_clock;

// UTC now as ISO text, with milliseconds when asked.
std::string UtcNow(bool millis) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out(text);
  if (millis) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    char part[8];
    std::snprintf(part, sizeof part, ".%03d", static_cast<int>(ms.count()));
    out += part;
  }
  return out + "Z";
}

// At most this many entries are read from the outbox in one go.
constexpr int kReadBatch = 100;
// Refused commands without a usable id, remembered to be said once; forgotten beyond this many.
constexpr std::size_t kMaxRefusedIds = 1000;
// The outbox's size for the status line is counted again at most this often.
constexpr auto kCountEvery = std::chrono::seconds(1);

}  // namespace

std::string BrokerText(const chain::BrokerUrl& url) {
  const bool v6 = url.host.find(':') != std::string::npos;
  return std::string(url.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + url.host + "]" : url.host) +
         ":" + std::to_string(url.port);
}

Forwarder::Forwarder(std::string databasePath, ForwardSettings settings,
                     std::function<LinkView()> link, Console& console)
    : databasePath_(std::move(databasePath)),
      settings_(std::move(settings)),
      link_(std::move(link)),
      console_(console) {}

Forwarder::~Forwarder() {
  Stop();
}

void Forwarder::Say(const std::string& text, Priority priority) {
  console_.Line("pbxhost: forward: " + text, priority);
}

std::string Forwarder::Start() {
  try {
    store_ = std::make_unique<Store>(databasePath_, StoreOpen::kExisting);
    outbox_ = store_->CountOutbox().entries;
  } catch (const std::exception& e) {
    return std::string("the forwarder cannot open the database: ") + e.what();
  }
  chain::BrokerSettings broker = settings_.broker;
  broker.clientId = "pbxhost-" + settings_.site;
  broker.cleanSession = false;
  broker.will = chain::BrokerSettings::Will{chain::StatusTopic(settings_.site),
                                            OfflinePayload(settings_.site), true};
  chain::MqttHandlers handlers;
  handlers.connected = [this](bool) { Push({Event::Kind::kConnected, 0, {}, {}}); };
  handlers.disconnected = [this](std::string_view reason) {
    Push({Event::Kind::kDisconnected, 0, {}, std::string(reason)});
  };
  handlers.published = [this](int mid) { Push({Event::Kind::kPublished, mid, {}, {}}); };
  handlers.message = [this](std::string_view topic, std::string_view payload) {
    Push({Event::Kind::kMessage, 0, std::string(topic), std::string(payload)});
  };
  client_ = std::make_unique<chain::MqttClient>(std::move(broker), std::move(handlers));
  if (std::string failed = client_->Start(); !failed.empty()) return failed;
  Say("site " + settings_.site + " to " + BrokerText(settings_.broker.url) + ", " +
      std::to_string(outbox_.load()) + " rows in the outbox");
  thread_ = std::thread([this] { Loop(); });
  return {};
}

void Forwarder::Stop() {
  if (!thread_.joinable()) {
    if (client_) client_->Stop();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // A clean disconnect sends no last will: the same words, published here.
  if (client_->connected()) {
    client_->Publish(chain::StatusTopic(settings_.site), OfflinePayload(settings_.site), 1, true);
  }
  client_->Stop();
  connected_ = false;
  hubOnline_ = false;
  try {
    SaveState();
  } catch (const std::exception&) {
    // status then shows the last state saved, with its time.
  }
}

void Forwarder::Push(Event event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  wake_.notify_all();
}

void Forwarder::Loop() {
  for (;;) {
    std::deque<Event> events;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, settings_.pollEvery, [this] { return stop_ || !events_.empty(); });
      if (stop_) break;
      events.swap(events_);
    }
    for (const Event& event : events) {
      try {
        Handle(event);
      } catch (const std::exception& e) {
        // A command or confirmation lost here comes again: the centre sends a
        // command until its row arrives, and an unconfirmed row goes again.
        Say(std::string("the database: ") + e.what(), Priority::kWarning);
      }
    }
    try {
      Flush();
      if (connected_ && hubOnline_) {
        Republish(republishAll_);
        republishAll_ = false;
        PublishNew();
      }
      MaybeStatus();
      SaveState();
      troubleShown_ = false;
    } catch (const std::exception& e) {
      // A busy or failing database: the batch stays and is tried on the next pass.
      if (!troubleShown_) Say(std::string("the database: ") + e.what(), Priority::kWarning);
      troubleShown_ = true;
    }
  }
  try {
    Flush();
  } catch (const std::exception&) {
    // Left unmarked: published again in the next run, stored once by the centre.
  }
}

void Forwarder::Handle(const Event& event) {
  switch (event.kind) {
    case Event::Kind::kConnected: {
      connected_ = true;
      unreachableShown_ = false;
      const std::string site = settings_.site;
      for (const std::string& topic : {chain::CommandsTopic(site), chain::ConfirmTopic(site),
                                       std::string(chain::kHubStatusTopic)})
        client_->Subscribe(topic, 1);
      Say("connected to " + BrokerText(settings_.broker.url));
      PublishStatus();
      break;
    }
    case Event::Kind::kDisconnected:
      // Said once for each stretch without the broker.
      if (connected_ || !unreachableShown_) {
        Say((connected_ ? "the broker went away: " : "cannot reach the broker: ") + event.payload +
                "; the outbox keeps the rows",
            Priority::kWarning);
      }
      unreachableShown_ = true;
      connected_ = false;
      hubOnline_ = false;
      // Ids of the lost connection: what they carried is sent again once the
      // centre is online (or its confirm timeout runs out).
      inflight_.clear();
      break;
    case Event::Kind::kPublished:
      if (const auto it = inflight_.find(event.mid); it != inflight_.end()) {
        marks_.push_back(it->second);
        inflight_.erase(it);
      }
      break;
    case Event::Kind::kMessage:
      Message(event.topic, event.payload);
      break;
  }
}

void Forwarder::Message(const std::string& topic, const std::string& payload) {
  const auto parts = chain::ParseTopic(topic);
  if (!parts) return;
  using Kind = chain::TopicParts::Kind;
  if (parts->kind == Kind::kHubStatus) return HubStatus(payload);
  if (parts->site != settings_.site) return;
  if (parts->kind == Kind::kCommands) return Command(payload);
  if (parts->kind == Kind::kConfirm) return Confirm(payload);
}

void Forwarder::HubStatus(const std::string& payload) {
  std::string problem;
  // An empty retained message: the centre's status was cleared.
  const std::optional<bool> online =
      payload.empty() ? std::optional(false) : ParseHubStatus(payload, &problem);
  if (!online) {
    Say("the centre's status is refused: " + problem, Priority::kWarning);
    return;
  }
  if (*online && !hubOnline_) {
    Say("the centre is online");
    republishAll_ = true;
    lookAgain_ = true;
  } else if (!*online && hubOnline_) {
    Say("the centre is offline; the outbox waits", Priority::kWarning);
  }
  hubOnline_ = *online;
}

void Forwarder::Confirm(const std::string& payload) {
  std::string problem;
  const auto rows = ParseConfirm(settings_.site, payload, &problem);
  if (!rows) {
    Say("a confirmation from the centre is refused: " + problem, Priority::kWarning);
    return;
  }
  for (const auto& row : *rows) {
    confirmed_.push_back(row);
    if (const auto it = seqOf_.find(row); it != seqOf_.end()) {
      unconfirmed_.erase(it->second);
      seqOf_.erase(it);
    }
  }
  lookAgain_ = true;
}

void Forwarder::Command(const std::string& payload) {
  std::string problem;
  std::string refusedId;
  std::optional<CentralCommand> command =
      ParseCommand(settings_.site, payload, &problem, &refusedId);
  const CivilTime now = LocalNow();
  // A date the centre left to the site: the next such time, or today, by this clock.
  if (command && !command->request.wakeupDate) {
    NewRequest& r = command->request;
    if (r.code == PBX_REQUEST_SET_WAKEUP) r.wakeupDate = NextDate(now, *ParseClock(*r.wakeupTime));
    if (r.code == PBX_REQUEST_CANCEL_WAKEUP) r.wakeupDate = IsoDate(now);
  }
  if (command && command->request.code == PBX_REQUEST_SET_WAKEUP &&
      !store_->CentralKnown(command->id)) {
    problem = WakeupPassed(now, *command->request.wakeupDate, *command->request.wakeupTime);
    if (!problem.empty()) refusedId = command->id;
  }
  if (!command || !problem.empty()) {
    // A command with a good id is answered with a refused row, once per id (the
    // centre stops sending it when the row arrives); one without is only said,
    // once per run.
    bool first = false;
    if (!refusedId.empty() && !store_->CentralKnown(refusedId)) {
      first = store_->RefuseCentral(refusedId, problem, now);
    } else if (refusedId.empty()) {
      if (refused_.size() >= kMaxRefusedIds) refused_.clear();
      first = refused_.insert(payload.substr(0, 64)).second;
    }
    // This connection's own writes do not move its data_version: look again now.
    if (first && !refusedId.empty()) lookAgain_ = countAgain_ = true;
    if (first) {
      Say("a command from the centre" + (refusedId.empty() ? "" : " (" + refusedId + ")") +
              " is not queued: " + problem,
          Priority::kWarning);
    }
    return;
  }
  const NewRequest& r = command->request;
  if (store_->QueueCentral(r, command->id, now) == CentralQueued::kNew) {
    lookAgain_ = countAgain_ = true;  // its requests row goes out without waiting for the link
    Say("queued the centre's command " + command->id + ": code " + r.code + " for " + r.extension);
  }
}

void Forwarder::Flush() {
  if (!marks_.empty()) {
    store_->MarkPublished(marks_, UtcNow(true));
    marks_.clear();
  }
  if (!confirmed_.empty()) {
    store_->DeleteConfirmed(confirmed_);
    confirmed_.clear();
    countAgain_ = true;
  }
  const std::int64_t version = store_->DataVersion();
  if (version != dataVersion_) {
    dataVersion_ = version;
    lookAgain_ = true;
    countAgain_ = true;
  }
  if (countAgain_ && Clock::now() - countedAt_ >= kCountEvery) {
    outbox_ = store_->CountOutbox().entries;
    countedAt_ = Clock::now();
    countAgain_ = false;
  }
}

bool Forwarder::Send(const OutboxEntry& entry) {
  const std::optional<int> mid = client_->Publish(chain::RecordsTopic(settings_.site, entry.table),
                                                  RecordPayload(settings_.site, entry), 1, false);
  if (!mid) return false;
  inflight_[*mid] = entry.seq;
  unconfirmed_[entry.seq] = Sent{entry.table, entry.rowId, Clock::now()};
  seqOf_[{entry.table, entry.rowId}] = entry.seq;
  return true;
}

void Forwarder::PublishNew() {
  if (!lookAgain_) return;
  const auto room = [this] { return settings_.window - static_cast<int>(unconfirmed_.size()); };
  while (room() > 0) {
    const std::vector<OutboxEntry> entries =
        store_->OutboxAfter(cursor_, std::min(room(), kReadBatch));
    if (entries.empty()) {
      lookAgain_ = false;
      return;
    }
    for (const OutboxEntry& entry : entries) {
      if (entry.row.is_null()) {
        // Its row is gone (deleted before it was sent): nothing to forward.
        confirmed_.emplace_back(entry.table, entry.rowId);
      } else if (!Send(entry)) {
        return;  // the connection went; the next pass goes on from here
      }
      cursor_ = entry.seq;
    }
  }
}

void Forwarder::Republish(bool all) {
  const auto now = Clock::now();
  std::vector<std::int64_t> due;
  for (const auto& [seq, sent] : unconfirmed_)
    if (all || now - sent.at >= settings_.confirmTimeout) due.push_back(seq);
  if (due.empty()) return;
  std::set<std::int64_t> there;
  for (const OutboxEntry& entry : store_->OutboxEntries(due)) {
    there.insert(entry.seq);
    if (!Send(entry)) return;
  }
  // Confirmed meanwhile by an earlier connection's confirmation: done with.
  for (const std::int64_t seq : due) {
    if (there.count(seq) != 0) continue;
    const auto it = unconfirmed_.find(seq);
    if (it == unconfirmed_.end()) continue;
    seqOf_.erase({it->second.table, it->second.rowId});
    unconfirmed_.erase(it);
  }
}

void Forwarder::PublishStatus() {
  const LinkView view = link_();
  SiteStatus status{settings_.site,
                    UtcNow(false),
                    view.link,
                    view.phase,
                    view.lastRecordAt,
                    outbox_.load(),
                    settings_.pbxhostVersion,
                    settings_.driverVersion};
  if (client_->Publish(chain::StatusTopic(settings_.site), StatusPayload(status), 1, true)) {
    statusLink_ = view.link;
    statusOutbox_ = status.outbox;
    statusAt_ = Clock::now();
  }
}

void Forwarder::MaybeStatus() {
  if (!connected_) return;
  const LinkView view = link_();
  if (view.link != statusLink_ ||
      (outbox_.load() != statusOutbox_ && Clock::now() - statusAt_ >= settings_.statusEvery))
    PublishStatus();
}

void Forwarder::SaveState() {
  const std::pair<bool, bool> now{connected_.load(), hubOnline_.load()};
  if (savedState_ == now) return;
  store_->SaveForwardState({settings_.site, BrokerText(settings_.broker.url), now.first, now.second,
                            IsoDateTime(LocalNow()), std::nullopt});
  savedState_ = now;
}

}  // namespace pbx::host::forward
