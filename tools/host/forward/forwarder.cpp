// SPDX-License-Identifier: Apache-2.0
#include "host/forward/forwarder.h"

#include <ctime>

#include "chain/names.h"
#include "host/checks.h"
#include "host/forward/payload.h"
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

std::string Forwarder::trouble() const {
  std::lock_guard lock(troubleMutex_);
  return trouble_;
}

common::Problem Forwarder::Start() {
  try {
    store_ = std::make_unique<Store>(databasePath_, StoreOpen::kExisting);
    outbox_ = store_->CountOutbox().entries;
    sender_ = {settings_.site, store_->DatabaseId()};
  } catch (const std::exception& e) {
    return std::string("the forwarder cannot open the database: ") + e.what();
  }
  chain::BrokerSettings broker = settings_.broker;
  // Two databases under one name keep a session each where the broker takes the
  // client id as given; the central broker replaces it by the login.
  broker.clientId = "pbxhost-" + settings_.site + "-" + sender_.database.substr(0, 8);
  broker.cleanSession = false;
  broker.will = chain::BrokerSettings::Will{chain::StatusTopic(settings_.site),
                                            OfflinePayload(sender_), true};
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
  if (common::Problem failed = client_->Start()) return failed;
  Say("site " + settings_.site + " (database " + sender_.database + ") to " +
      BrokerText(settings_.broker.url) + ", " + std::to_string(outbox_.load()) +
      " rows in the outbox");
  thread_ = std::thread([this] { Loop(); });
  return std::nullopt;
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
    client_->Publish(chain::StatusTopic(settings_.site), OfflinePayload(sender_), 1, true);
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
        if (const auto sent = unconfirmed_.find(it->second); sent != unconfirmed_.end())
          sent->second.taken = true;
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
  const std::optional<Confirmation> confirmation = ParseConfirm(sender_, payload, &problem);
  if (!confirmation) {
    Say("a confirmation from the centre is refused: " + problem, Priority::kWarning);
    return;
  }
  if (!confirmation->ours) return;  // another pbxhost's under this site's name
  using Notice = Confirmation::Notice;
  if (confirmation->notice == Notice::kAnotherDatabase) {
    const std::string& site = settings_.site;
    SetTrouble(ForwardTrouble::kAnotherDatabase,
               "the centre holds site " + site + " for another database (" +
                   confirmation->centreDatabase + "); this database (" + sender_.database +
                   ") stays in the outbox until an operator runs `pbxhub site adopt " + site + " " +
                   sender_.database + "` at the centre or this pbxhost gets another --site");
    return;
  }
  if (confirmation->notice == Notice::kAdopted) {
    ClearTrouble(
        ForwardTrouble::kAnotherDatabase,
        "the centre took this database for site " + settings_.site + ": the outbox goes out now");
    republishAll_ = lookAgain_ = true;
    return;
  }
  for (const ConfirmedEntry& row : confirmation->rows) {
    confirmed_.push_back(row);
    const auto it = seqOf_.find({row.table, row.rowId});
    // An entry sent again since (a copy counted: a newer seq) waits for its own.
    if (it != seqOf_.end() && it->second <= row.seq) {
      unconfirmed_.erase(it->second);
      seqOf_.erase(it);
    }
  }
  if (!confirmation->rows.empty()) {
    confirmedAt_ = Clock::now();
    ClearTrouble(ForwardTrouble::kAnotherDatabase,
                 "the centre stores this database's rows for site " + settings_.site + " again");
    ClearTrouble(ForwardTrouble::kUnconfirmed, "the centre confirms again");
  }
  lookAgain_ = true;
}

void Forwarder::SetTrouble(ForwardTrouble kind, const std::string& text) {
  const auto now = Clock::now();
  const bool again = troubleKind_.load() == kind && trouble() == text;
  if (again && now - troubleSaidAt_ < settings_.troubleEvery) return;
  Say(text, Priority::kWarning);
  troubleSaidAt_ = now;
  {
    std::lock_guard lock(troubleMutex_);
    trouble_ = text;
  }
  troubleKind_ = kind;
}

void Forwarder::ClearTrouble(ForwardTrouble kind, const std::string& said) {
  if (troubleKind_.load() != kind) return;
  Say(said);
  {
    std::lock_guard lock(troubleMutex_);
    trouble_.clear();
  }
  troubleKind_ = ForwardTrouble::kNone;
}

void Forwarder::Command(const std::string& payload) {
  std::string problem;
  std::string refusedId;
  bool elsewhere = false;
  std::optional<CentralCommand> command =
      ParseCommand(sender_, payload, &problem, &refusedId, &elsewhere);
  if (elsewhere) return;  // for another database under this name: its pbxhost's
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
    store_->DeleteConfirmedUpTo(confirmed_);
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
                                                  RecordPayload(sender_, entry), 1, false);
  if (!mid) return false;
  inflight_[*mid] = entry.seq;
  unconfirmed_[entry.seq] = Sent{entry.table, entry.rowId, Clock::now()};
  // The row's earlier entry, if it was sent before a copy gave it a new seq, is done with.
  auto& seq = seqOf_[{entry.table, entry.rowId}];
  if (seq != 0 && seq != entry.seq) unconfirmed_.erase(seq);
  seq = entry.seq;
  return true;
}

void Forwarder::Settled(std::int64_t seq) {
  const auto it = unconfirmed_.find(seq);
  if (it == unconfirmed_.end()) return;
  const auto of = seqOf_.find({it->second.table, it->second.rowId});
  if (of != seqOf_.end() && of->second == seq) seqOf_.erase(of);
  unconfirmed_.erase(it);
}

void Forwarder::NoteUnconfirmed(const std::vector<std::int64_t>& due) {
  // Taken by the broker, sent while the centre was online, and no confirmation
  // of this database since: the broker dropped them or the centre did not store them.
  if (!hubOnline_ || troubleKind_.load() == ForwardTrouble::kAnotherDatabase) return;
  std::int64_t silent = 0;
  for (const std::int64_t seq : due) {
    const auto it = unconfirmed_.find(seq);
    if (it != unconfirmed_.end() && it->second.taken && confirmedAt_ < it->second.at) ++silent;
  }
  if (silent == 0) return;
  const std::string login =
      settings_.broker.user ? "login " + *settings_.broker.user : "an anonymous login";
  SetTrouble(ForwardTrouble::kUnconfirmed,
             "the broker took rows the centre did not confirm within the confirm timeout (" +
                 std::to_string(settings_.confirmTimeout.count() / 1000) +
                 " s) although it says it is online: likely the broker's access list does not "
                 "let " +
                 login + " publish to pbx/" + settings_.site +
                 "/records/..., or the centre fails to store them (its log says which)");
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
        confirmed_.push_back({entry.table, entry.rowId, entry.seq});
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
  if (!all) NoteUnconfirmed(due);
  std::set<std::int64_t> there;
  for (const OutboxEntry& entry : store_->OutboxEntries(due)) {
    there.insert(entry.seq);
    if (!Send(entry)) return;
  }
  // Confirmed meanwhile by an earlier connection's confirmation: done with.
  for (const std::int64_t seq : due)
    if (there.count(seq) == 0) Settled(seq);
}

void Forwarder::PublishStatus() {
  const LinkView view = link_();
  SiteStatus status{settings_.site,
                    sender_.database,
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
  const std::tuple<bool, bool, std::string> now{connected_.load(), hubOnline_.load(), trouble()};
  if (savedState_ == now) return;
  const std::string& trouble = std::get<2>(now);
  store_->SaveForwardState({settings_.site, BrokerText(settings_.broker.url), std::get<0>(now),
                            std::get<1>(now), IsoDateTime(LocalNow()),
                            trouble.empty() ? std::nullopt : std::optional(trouble)});
  savedState_ = now;
}

}  // namespace pbx::host::forward
