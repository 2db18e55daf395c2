// SPDX-License-Identifier: Apache-2.0
#include "host/pms/pms_link.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "host/link/ole_time.h"
#include "host/pms/exchange_feed.h"
#include "host/pms/pms_store.h"
#include "host/pms/queued_commands.h"
#include "host/store/store.h"
#include "pms/session.h"
#include "pms/tcp.h"

namespace pbx::host {
namespace {

// Keeps one thread linked to the PMS. Start checks the settings, opens the database and, when
// listening, the socket, and only then starts Loop, which gets a connection, serves it and begins
// again until stop_ is set. Pass moves the engine on, and it runs after an accept that timed out,
// during the pause between attempts, and from the callback of a live connection, so work goes on
// with no PMS there. Other threads see only view_, copied under viewMutex_, and leave their wishes
// in the two atomic flags.
constexpr int kAcceptWaitMs = 200;
constexpr int kConnectWaitMs = 3000;
constexpr std::int64_t kViewEveryMs = 2000;
constexpr std::int64_t kNamesEveryMs = 3600 * 1000;

Priority PriorityOf(pms::EngineEvent::Kind kind) {
  using Kind = pms::EngineEvent::Kind;
  // Kinds not listed here fall to kInfo, so a new event kind that needs the operator's eye must be
  // added above the default.
  switch (kind) {
    case Kind::kRefused:
    case Kind::kCommandFailed:
    case Kind::kWaiting:
      return Priority::kWarning;
    case Kind::kHeld:
    case Kind::kIgnored:
    case Kind::kLink:
      return Priority::kNotice;
    default:
      return Priority::kInfo;
  }
}

}  // namespace

// The thread's own: its database connection and the session over it.
struct PmsLink::Running {
  Running(const PmsConfig& config, const std::string& path)
      : store(path, StoreOpen::kExisting),
        pmsStore(store.db()),
        commands(store),
        feed(store.db(), pmsStore),
        session(config.link, config.engine, pmsStore, commands) {
    // A posting number handed out must survive a power cut too.
    store.db().Exec("PRAGMA synchronous = FULL");
  }
  // Members are built in this order and destroyed in reverse. The store comes first because the
  // others are built over it or its database, and the session last because it is given pmsStore
  // and commands.
  Store store;
  SqlitePmsStore pmsStore;
  QueuedCommands commands;
  ExchangeFeed feed;
  pms::Session session;
  // Starting one full period back makes the first pass due at once: at now.ms = 0, 0 - (-2000) is
  // already 2000.
  std::int64_t viewAtMs = -kViewEveryMs;
  std::int64_t namesAtMs = -kNamesEveryMs;
  bool troubled = false;  // a database failure shown, none succeeded since
  // The link state last stored in pms_meta. It lets Pass write only when the state changes.
  std::string stateWritten;
};

PmsLink::PmsLink(PmsConfig config, std::string databasePath, Console& console)
    : config_(std::move(config)), databasePath_(std::move(databasePath)), console_(console) {
  // The role is forced whatever the caller's settings say, while the layouts are filled in only
  // when none were given.
  config_.link.role = pms::LinkRole::kInterface;
  if (config_.link.layouts.empty()) config_.link.layouts = pms::InterfaceLayouts();
}

PmsLink::~PmsLink() {
  Stop();
}

std::string PmsLink::Start() {
  if (!config_.connect.empty() && !config_.listen.empty())
    return "--pms and --pms-listen name two ways to the PMS; give one of them";
  const std::string& where = config_.connect.empty() ? config_.listen : config_.connect;
  const std::optional<pms::HostPort> address = pms::ParseHostPort(where);
  if (!address) return "the PMS address " + where + " is not HOST:PORT";
  if (const std::string problem = TlsProblem(config_.tls, !config_.listen.empty());
      !problem.empty())
    return problem;
  try {
    // Built on the caller's thread, so that a database problem comes back as Start's answer
    // instead of surfacing later in the loop.
    running_ = std::make_unique<Running>(config_, databasePath_);
    // Commands queued before a restart whose end a wake-up still waits for.
    for (const pms::Wakeup& wakeup : running_->pmsStore.Wakeups())
      if (wakeup.command != 0) running_->commands.Watch(wakeup.command);
    running_->feed.Begin();
  } catch (const std::exception& e) {
    // Wakeups or Begin may throw after Running was built; dropping it closes the database again.
    running_.reset();
    return "the PMS link cannot use the database " + databasePath_ + ": " + e.what();
  }
  if (!config_.listen.empty()) {
    std::string error;
    listener_ = pms::ListenTcp(*address, error);
    if (listener_ < 0) return "the PMS link cannot listen at " + config_.listen + ": " + error;
    listenPort_ = pms::LocalPort(listener_);
    Show("the PMS link listens at " + address->host + ":" + std::to_string(listenPort_));
  }
  // Started last, because Loop reads running_ and listener_ without a lock.
  thread_ = std::thread([this] { Loop(); });
  return {};
}

// The join comes before the close, since the thread may still be accepting on listener_. A second
// call does nothing more, which the destructor relies on after an explicit Stop.
void PmsLink::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) pms::CloseSocket(listener_);
  listener_ = -1;
}

void PmsLink::Loop() {
  // One warning for a whole run of failed attempts; a connection that succeeds arms it again.
  bool failedShown = false;
  while (!stop_.load()) {
    std::string peer;
    const int fd = NextConnection(peer);
    if (fd >= 0) {
      failedShown = false;
      Serve(fd, peer);
      // After a served connection the next attempt follows at once; only a failed attempt waits
      // reconnectMs.
      continue;
    }
    if (!config_.connect.empty() && !failedShown) {
      failedShown = true;
      Show("the PMS at " + config_.connect + " does not answer: " + peer +
               "; connecting again every " + std::to_string(config_.reconnectMs) + " ms",
           Priority::kWarning);
    }
    if (!config_.connect.empty()) Wait(config_.reconnectMs);
  }
  SetState("stopped");
}

// A connection, or -1 (with the reason in peer when connecting failed).
int PmsLink::NextConnection(std::string& peer) {
  if (listener_ >= 0) {
    SetState("listening");
    std::string refused;
    const int fd = pms::AcceptTcp(listener_, config_.allowed, kAcceptWaitMs, &peer, &refused);
    if (!refused.empty())
      Show("refused a PMS connection from " + refused + ": not an allowed address",
           Priority::kWarning);
    // The short accept wait ends here when nobody came, so the engine gets its pass and Loop can
    // look at stop_ several times a second.
    if (fd < 0) Pass(pms::SystemNow());
    return fd;
  }
  SetState("connecting");
  // Dereferenced below without a check because Start already parsed this same text and refused a
  // bad one.
  const std::optional<pms::HostPort> to = pms::ParseHostPort(config_.connect);
  std::string error;
  // Bounded, so that a PMS whose machine does not answer never holds up a stop.
  const int fd = pms::ConnectTcp(*to, error, kConnectWaitMs);
  if (fd < 0)
    peer = error;
  else
    peer = config_.connect;
  return fd;
}

void PmsLink::Serve(int fd, const std::string& peer) {
  {
    const std::lock_guard lock(viewMutex_);
    ++view_.connections;
  }
  SetState("starting", peer);
  Show("the PMS connected from " + peer);
  std::unique_ptr<TlsBridge> tls;
  if (config_.tls.on) {
    std::string error;
    const std::optional<pms::HostPort> to = pms::ParseHostPort(config_.connect);
    tls = TlsBridge::Open(fd, !config_.listen.empty(), config_.tls, to ? to->host : "", error);
    if (!tls) {
      Show("no TLS with the PMS at " + peer + ": " + error, Priority::kWarning);
      SetState("down");
      return;
    }
    // From here the session talks through the bridge's descriptor. The bridge is owned by this
    // function, so it outlives RunConnection.
    fd = tls->fd();
  }
  pms::Session& session = running_->session;
  // RunConnection gets a flag that stays false, so a stop does not cut the connection. The
  // callback sees stop_ instead and ends the link through the protocol.
  const std::atomic<bool> never{false};
  const pms::LoopResult result =
      pms::RunConnection(fd, session, never, [&](const pms::Instant& now) {
        if (stop_.load() && session.Open()) session.link().End(now);
        Pass(now);
        SetState(session.link().alive() ? "alive" : "starting", peer);
      });
  Pass(pms::SystemNow());
  Show("the PMS connection ended: " + result.reason);
  SetState("down");
}

// Waits up to ms, the engine kept going meanwhile; false when stopping.
bool PmsLink::Wait(int ms) {
  // The steady clock keeps the wait right when the wall clock is set. Sleeping in slices of 100 ms
  // lets a stop cut a long wait short.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop_.load() && std::chrono::steady_clock::now() < end) {
    Pass(pms::SystemNow());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return !stop_.load();
}

// One pass of the engine: the exchange's new records, the commands that ended,
// the timers; then its events shown and the view refreshed now and then.
void PmsLink::Pass(const pms::Instant& now) {
  Running& r = *running_;
  pms::Engine& engine = r.session.engine();
  try {
    // Ticks the session's timers while it has no open connection.
    if (!r.session.Open()) r.session.Tick(now);
    // Read and cleared in one step, so a request from another thread is taken once, and one that
    // arrives just after waits for the next pass.
    if (swapAsked_.exchange(false)) engine.RequestSwap(now);
    r.feed.Feed(engine, now);
    for (const auto& [id, ok] : r.commands.Finished())
      engine.CommandFinished(id, ok, now);
    engine.Pump(now);
    if (now.ms - r.namesAtMs >= kNamesEveryMs && config_.nameKeepDays > 0) {
      r.namesAtMs = now.ms;
      // The cutoff is local time less the days kept: 30 days are 2592000 seconds. The 64-bit
      // factor keeps a large setting from overflowing.
      const pms::DateTime before =
          pms::FromSeconds(pms::SecondsOf(now.local) - std::int64_t{config_.nameKeepDays} * 86400);
      ForgetNames(r.store.db(), pms::IsoText(before));
    }
    if (now.ms - r.viewAtMs >= kViewEveryMs) {
      r.viewAtMs = now.ms;
      const PostingCounts counts = CountPostings(r.store.db());
      const std::lock_guard lock(viewMutex_);
      view_.queued = counts.queued + counts.sent;
      view_.posted = counts.posted;
      view_.refused = counts.refused;
      view_.held = counts.held;
      view_.guests = static_cast<std::int64_t>(RoomGuests(r.store.db()).size());
    }
    {
      const std::lock_guard lock(viewMutex_);
      if (view_.state != r.stateWritten) {
        Statement(r.store.db(), "UPDATE pms_meta SET link_state = ?, link_at = ? WHERE id = 1")
            .BindAll(view_.state, IsoDateTime(LocalNow()))
            .Run();
        // Set only after the update ran, so a write that throws is tried again on the next pass.
        r.stateWritten = view_.state;
      }
    }
    r.troubled = false;
  } catch (const std::exception& e) {
    // Shown once per run of failures; troubled is cleared only when a whole pass gets through.
    if (!r.troubled) {
      r.troubled = true;
      Show(std::string("the PMS link cannot use the database: ") + e.what() + "; it tries again",
           Priority::kError);
    }
  }
  // Outside the try, so events are shown even when the database failed during this pass.
  for (const pms::EngineEvent& event : r.session.TakeEvents()) {
    Show(event.room.empty() ? event.text : "room " + event.room + ": " + event.text,
         PriorityOf(event.kind));
  }
}

void PmsLink::Show(const std::string& text, Priority priority) {
  console_.Line("pbxhost: PMS: " + text, priority);
}

void PmsLink::SetState(const std::string& state, const std::string& peer) {
  const std::lock_guard lock(viewMutex_);
  view_.state = state;
  // A call without a peer clears the old one, so "down" or "listening" never shows a stale
  // address.
  view_.peer = peer;
}

PmsView PmsLink::View() const {
  const std::lock_guard lock(viewMutex_);
  return view_;
}

StatusField PmsLink::Field() const {
  // One copy, so the state and the counts come from the same moment. Zero counts are left out:
  // "PMS alive, 3 to post" when none is refused.
  const PmsView v = View();
  std::string text = "PMS " + v.state;
  if (v.queued > 0) text += ", " + std::to_string(v.queued) + " to post";
  if (v.refused > 0) text += ", " + std::to_string(v.refused) + " refused";
  return {text, "PMS " + v.state, 2};
}

}  // namespace pbx::host
