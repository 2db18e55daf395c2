// SPDX-License-Identifier: Apache-2.0
// status: the running link's health from its heartbeat row, for a person or a
// monitor; the exit code says it too.
#include <filesystem>
#include <memory>

#include "host/cli/command.h"
#include "host/cli/report.h"
#include "host/exit_codes.h"
#include "host/link/settings.h"
#include "host/pms/pms_status.h"
#include "host/store/store.h"

namespace pbx::host {

namespace {

// A heartbeat older than this is a run that no longer lives (it beats every 5 s).
constexpr double kStaleBeatSeconds = 15;

// What `status` reports: the heartbeat and what the database holds beside it.
struct LinkHealth {
  // "up", "no run", "store failed", or the heartbeat's own phase when the link is in another one.
  std::string state;
  int code = 0;  // 0 up, 1 not answering, 2 no run, 3 store failed
  std::optional<Heartbeat> beat;
  std::int64_t pending = 0;
  // The database file together with its write-ahead log, when there is one.
  std::uintmax_t bytes = 0;
  std::string databaseId;
  OutboxCounts outbox;
  std::optional<ForwardState> forward;  // none when the forwarder never ran
  std::optional<PmsStatus> pms;         // none when the PMS link never ran
};

// Needs health.beat to be filled in already. The order of the tests matters: a run that died
// leaves its last row behind, which may still say "up" or "store failed", so age is judged before
// either. A failed store is then reported even when the phase is "up".
void Judge(LinkHealth& health, const CivilTime& now) {
  const std::optional<Heartbeat>& beat = health.beat;
  const std::optional<CivilTime> beatAt = beat ? ParseDateTime(beat->beatAt) : std::nullopt;
  // OLE dates count in days, so the difference times 86400 is in seconds. A beat 20 s old gives
  // 20, over the limit of 15, and means no run; one 10 s old still counts. A missing or unreadable
  // time gets 1e9 and so is always too old.
  const double age = beatAt ? (ToOle(now).value - ToOle(*beatAt).value) * 86400.0 : 1e9;
  if (!beat || beat->phase == "stopped" || age > kStaleBeatSeconds) {
    health.state = "no run";
    health.code = 2;
  } else if (beat->storeFailed) {
    health.state = "store failed";
    health.code = 3;
  } else if (beat->phase == "up") {
    // The code keeps its initial 0.
    health.state = "up";
  } else {
    health.state = beat->phase;
    health.code = 1;
  }
}

// The port number selects only the heartbeat; the counts, the size and the other states are read
// without it. The beat is loaded before Judge, which works from it.
LinkHealth HealthOf(Store& store, int portNumber, const CivilTime& now) {
  LinkHealth health;
  health.beat = store.LastBeat(portNumber);
  Judge(health, now);
  std::error_code ignored;
  health.bytes = std::filesystem::file_size(store.path(), ignored);
  // In WAL mode SQLite keeps committed changes in this second file until a checkpoint, so the main
  // file alone can understate the size. For example, 40960 and 8192 bytes are reported as 49152.
  // The error code overload does not throw, and when the file is absent nothing is added.
  if (const auto wal = std::filesystem::file_size(store.path() + "-wal", ignored); !ignored)
    health.bytes += wal;
  health.pending = store.PendingCount();
  health.databaseId = store.DatabaseId();
  health.outbox = store.CountOutbox();
  health.forward = store.LoadForwardState();
  health.pms = ReadPmsStatus(store.db());
  return health;
}

// A missing value becomes a bare null, not the string "null".
std::string Quoted(const std::optional<std::string>& t) {
  return t ? JsonString(*t) : std::string("null");
}

// The object is put together by hand on one line, so a new text field must go through JsonString
// or Quoted to stay valid JSON. The pid and times of a stale heartbeat are still given here; a
// reader tells from "state" or "exit" that the run is gone.
void PrintJson(std::ostream& out, const LinkHealth& h) {
  const std::optional<Heartbeat>& beat = h.beat;
  out << "{\"state\": " << JsonString(h.state) << ", \"exit\": " << h.code
      << ", \"pid\": " << (beat ? std::to_string(beat->pid) : "null")
      << ", \"beat_at\": " << Quoted(beat ? std::optional(beat->beatAt) : std::nullopt)
      << ", \"last_record_at\": " << Quoted(beat ? beat->lastRecordAt : std::nullopt)
      << ", \"last_answer_at\": " << Quoted(beat ? beat->lastAnswerAt : std::nullopt)
      << ", \"pending_commands\": " << h.pending << ", \"store_bytes\": " << h.bytes
      << ", \"database_id\": " << JsonString(h.databaseId)
      << ", \"pms\": " << (h.pms ? PmsStatusJson(*h.pms, h.code != 2) : "null")
      << ", \"outbox\": " << h.outbox.entries
      << ", \"outbox_unpublished\": " << h.outbox.unpublished << ", \"forward\": ";
  // The key is already written, so both branches must supply a value.
  if (const std::optional<ForwardState>& f = h.forward) {
    out << "{\"site\": " << JsonString(f->site) << ", \"broker\": " << JsonString(f->broker)
        << ", \"connected\": " << (f->connected ? "true" : "false")
        << ", \"hub_online\": " << (f->hubOnline ? "true" : "false")
        << ", \"trouble\": " << Quoted(f->trouble) << ", \"at\": " << JsonString(f->at) << "}";
  } else {
    out << "null";
  }
  out << "}\n";
}

// The labels are padded to 18 columns, the width of "pending commands: "; a new line should keep
// to it.
void PrintLines(std::ostream& out, const LinkHealth& h, const std::string& path) {
  const std::optional<Heartbeat>& beat = h.beat;
  const auto text = [](const std::optional<std::string>& t) { return t.value_or("-"); };
  out << "link:             " << h.state;
  // The pid is left out when there is no run, as it would name a process that has ended or is no
  // longer beating.
  if (beat && h.code != 2) out << " (pid " << beat->pid << ")";
  out << "\nlast heartbeat:   " << (beat ? beat->beatAt : "-")
      << "\nlast record:      " << text(beat ? beat->lastRecordAt : std::nullopt)
      << "\nlast answer:      " << text(beat ? beat->lastAnswerAt : std::nullopt)
      << "\npending commands: " << h.pending << "\nstore:            " << path << " (" << h.bytes
      << " bytes)\ndatabase id:      " << h.databaseId << "\noutbox:           " << h.outbox.entries
      << " rows (" << h.outbox.unpublished << " not yet published)\nforward:          ";
  // This is the last state stored, not a live test of the broker, so its own time is printed with
  // it.
  if (const std::optional<ForwardState>& f = h.forward) {
    out << "site " << f->site << " to " << f->broker << ": broker "
        << (f->connected ? "connected" : "not connected") << ", centre "
        << (f->hubOnline ? "online" : "offline") << " (at " << f->at << ")\n";
    if (f->trouble) out << "centre trouble:   " << *f->trouble << '\n';
  } else {
    out << "off\n";
  }
  if (h.pms) out << "PMS link:         " << PmsStatusText(*h.pms, h.code != 2) << '\n';
}

struct StatusOptions {
  bool json = false;
  // A run under another number is found only when --port-number is given here too.
  int portNumber = kDefaultPortNumber;
};

// The result is the health code itself, the same number as "exit" in the JSON. When the database
// is not there, nothing is printed as a report and the code for missing input is returned instead.
int PrintStatus(const CliContext& cli, const StatusOptions& o) {
  if (!DatabaseThere(cli)) return exitcode::kNoInput;
  Store store(cli.db, StoreOpen::kExisting);
  const LinkHealth health = HealthOf(store, o.portNumber, cli.env.now());
  if (o.json) {
    PrintJson(cli.env.out, health);
  } else {
    PrintLines(cli.env.out, health, store.path());
  }
  return health.code;
}

}  // namespace

// The callback shares ownership of the options, which are filled in by the parsing after this
// function returns.
void AddStatusCommand(CLI::App& app, CliContext& cli, Commands& commands) {
  const auto o = std::make_shared<StatusOptions>();
  CLI::App* status = app.add_subcommand(
      "status", "the running link's health; exit 0 up, 1 not answering, 2 no run, 3 store failed");
  AddDbOption(status, cli, "SQLite database file of a running link (never made here)");
  status->add_flag("--json", o->json, "one JSON object instead of lines");
  status->add_option("--port-number", o->portNumber, "the run's port number")
      ->capture_default_str()
      ->check(CLI::Range(0, 255));
  commands.push_back({status, [&cli, o] { return PrintStatus(cli, *o); }});
}

}  // namespace pbx::host
