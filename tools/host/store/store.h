// SPDX-License-Identifier: Apache-2.0
// The host's database: the queue of commands for the exchange and everything the
// driver reports. One SQLite file shared by the running link and the commands that
// queue requests or read records (each process has its own connection; WAL lets
// readers work while the link writes).
//
// Values are kept as the callbacks deliver them: date-times as ISO 8601 text in
// local time, an invalid one as NULL; the call duration in whole seconds; texts
// converted from Windows-1250 to UTF-8. received_at is the host's clock when the
// row was written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/link/ole_time.h"
#include "host/store/schema.h"
#include "host/store/sqlite_db.h"
#include "host/tariff/tariff.h"

namespace pbx::host {

// States of a queued command: pending (queued, not yet handed to the driver), sent
// (in the driver's slot, waiting for the exchange), done (acknowledged), failed (the
// exchange refused it: ERR, 0002, or a NACK to every sending; or a code the driver
// does not know, 0003), unconfirmed (no answer came to a sending, 0001, or the run
// ended while it waited: the exchange may have applied it; it is not sent again on
// its own, the operator checks it at the exchange or queues it again).
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateSent = "sent";
inline constexpr std::string_view kStateDone = "done";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateUnconfirmed = "unconfirmed";
// What the desk, the CLI and the events say of an unconfirmed command.
inline constexpr std::string_view kUnconfirmedAdvice =
    "no answer from the exchange: it may have applied the command; check it at the exchange or "
    "send it again";

struct NewRequest {
  std::string code;
  std::string extension;
  std::optional<std::string> classValue;  // "63"
  std::optional<std::string> wakeupDate;  // "64", "65": YYYY-MM-DD
  std::optional<std::string> wakeupTime;  // "64": HH:MM
};

struct RequestRow {
  std::int64_t id = 0;
  NewRequest request;
  std::string state;
  std::int64_t retries = 0;
  std::optional<std::string> resultCode;
  std::string queuedAt;
  std::optional<std::string> sentAt;
  std::optional<std::string> finishedAt;
};

struct CallRow {
  std::optional<std::string> callDate;
  std::optional<std::string> start;
  std::optional<std::int64_t> durationSeconds;
  std::string extension;
  std::int64_t meterPulses = 0;
  std::string calledNumber;
};

// Wake-up results ("28", "29") and confirmations of queued commands ("14", "15").
struct WakeupRow {
  std::string kind;
  std::optional<std::string> first;
  std::optional<std::string> second;
  std::string extension;
  std::optional<std::string> third;
  std::string eventCode;
};

struct RoomStatusRow {
  std::string kind;
  std::optional<std::string> at;
  std::optional<std::string> at2;
  std::string extension;
  std::string status1;
  std::string status2;
};

struct AlarmAckRow {
  std::string kind;
  std::optional<std::string> at;
  std::optional<std::string> at2;
  std::string extension;
};

struct AlarmRow {
  std::string kind;
  std::optional<std::string> now;
  std::optional<std::string> at;
  std::string extension;
  std::string eventCode;
};

struct ClassRow {
  std::string kind;
  std::optional<std::string> now;
  std::string extension;
  std::string classText;
};

// AlarmEvent and WakeupEvent: source "alarm" or "wakeup".
struct EventRow {
  std::string source;
  std::string extension;
  std::optional<std::string> at;
  std::string eventCode;
};

struct StoredCall {
  std::int64_t id = 0;
  std::string receivedAt;
  CallRow call;
  std::int64_t copies = 1;  // how many times the exchange sent it
  // Rated when the record was stored; none when no tariff was loaded.
  std::optional<Charge> charge;
};

// Which calls a report takes: start at or after since, at or before until (ISO
// texts, either bound open when empty), from one extension or all.
struct CallFilter {
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> extension;
  std::optional<std::int64_t> afterId;  // only records stored after this one
};

// Which way a list of calls runs: by start (reports, bills) or as stored (pages
// of the desk's API, whose cursor is the last id).
enum class CallOrder { kByStart, kById };

// A room as the front desk shows it: its last reports and open business.
struct DeskRoom {
  std::string extension;
  std::optional<std::string> status1;
  std::optional<std::string> status2;
  std::optional<std::string> statusAt;
  std::optional<std::string> classText;
  std::int64_t openAlarms = 0;
  std::optional<std::int64_t> wakeupId;  // the next wake-up call set and not cancelled
  std::string wakeupDate;
  std::string wakeupTime;
  std::string wakeupState;
  std::optional<std::string> lastWakeupKind;  // 28 answered, 29 not
  std::optional<std::string> lastWakeupAt;
  std::optional<std::string> closedAt;
  std::optional<std::string> meterClearedAt;
};

// The calls of a filter read one by one from its own statement, so that a full
// export never holds more than one row.
class CallCursor {
 public:
  CallCursor(Database& db, const CallFilter& filter, CallOrder order,
             std::optional<std::int64_t> limit = std::nullopt);
  // The next call into `call`; false at the end.
  bool Next(StoredCall& call);

 private:
  std::string sql_;
  Statement select_;
};

struct QueueCounts {
  std::int64_t pending = 0;
  std::int64_t sent = 0;
  std::int64_t done = 0;
  std::int64_t failed = 0;
  std::int64_t unconfirmed = 0;
};

// One line of the merged report of everything but calls and the log.
struct TimelineEntry {
  std::string receivedAt;
  std::string table;
  std::string extension;
  std::string details;
};

struct Counts {
  std::int64_t calls = 0;
  std::int64_t wakeups = 0;
  std::int64_t roomStatus = 0;
  std::int64_t alarmAcks = 0;
  std::int64_t alarms = 0;
  std::int64_t classReports = 0;
  std::int64_t events = 0;
  std::int64_t linkStates = 0;
  std::int64_t logLines = 0;
  std::int64_t pending = 0;
  std::int64_t sent = 0;
  std::int64_t done = 0;
  std::int64_t failed = 0;
  std::int64_t unconfirmed = 0;
  std::int64_t copies = 0;  // records sent again and stored once, over every record table
};

// A running link's sign of life, one row per port number, for `pbxhost status`.
struct Heartbeat {
  std::int64_t portNumber = 1;
  std::int64_t pid = 0;
  std::string beatAt;  // ISO local time of the last beat
  std::string phase;   // PhaseName of the link's state; "stopped" after the run
  bool storeFailed = false;
  std::optional<std::string> lastRecordAt;
  std::optional<std::string> lastAnswerAt;  // the last byte from the exchange
};

// One entry of the outbox to the chain's centre, with its row read: the columns by
// their SQLite names but id (a record's copies with them), a call with its charge
// (null when none); a null row when the row is gone.
struct OutboxEntry {
  std::int64_t seq = 0;
  std::string table;
  std::int64_t rowId = 0;
  std::string committedAt;  // UTC with ms
  std::optional<std::string> publishedAt;
  nlohmann::json row;
};

// An outbox entry the centre committed: its row, and the seq of the entry the
// centre stored. An entry sent again since (a copy counted, so a newer seq) stays.
struct ConfirmedEntry {
  std::string table;
  std::int64_t rowId = 0;
  std::int64_t seq = 0;
  bool operator==(const ConfirmedEntry&) const = default;
};

struct OutboxCounts {
  std::int64_t entries = 0;      // not yet confirmed by the centre
  std::int64_t unpublished = 0;  // of those, not yet taken by the broker
};

// What the forwarder last saw of the broker and the centre.
struct ForwardState {
  std::string site;
  std::string broker;  // mqtt[s]://host:port
  bool connected = false;
  bool hubOnline = false;
  std::string at;  // ISO local time
  // What is wrong at the centre, in the operator's words (another database holds
  // the site's name, publishes not confirmed); none when nothing is.
  std::optional<std::string> trouble;
};

enum class CentralQueued { kNew, kDuplicate };

// Whether opening a store may create its file: only the link (`run`, the demo)
// does; the commands and reports need a database that is already there.
enum class StoreOpen { kCreate, kExisting };

class Store {
 public:
  // Opens the file and brings its schema to kSchemaVersion; throws SqliteError when
  // the file is missing (kExisting), is not a database or was made by a newer version.
  explicit Store(const std::string& path, StoreOpen open = StoreOpen::kCreate);

  Database& db() { return db_; }
  const std::string& path() const { return path_; }
  // Bytes free for this user on the filesystem that holds the database.
  std::optional<std::uint64_t> FreeSpace() const;

  // The queue. Queue writes one row in its own transaction.
  std::int64_t Queue(const NewRequest& request, const CivilTime& now);
  // The oldest pending row, marked sent in the same transaction; nullopt when none.
  // The driver asks on every pass: a queue found empty is looked at again only once
  // the file changed (another process committed, or this store queued or requeued),
  // so an idle link takes no write lock; and, with CheckQueueEvery, not before that
  // time has passed either.
  std::optional<RequestRow> TakeOldestPending(const CivilTime& now);
  // How long an empty queue is taken as empty (another process's command waits up
  // to that much longer); none unless set. The link sets a quarter of a second.
  void CheckQueueEvery(std::chrono::milliseconds every) { queueCheckEvery_ = every; }
  void SetRetries(std::int64_t id, std::int64_t retries);
  void MarkFailed(std::int64_t id, std::string_view resultCode, const CivilTime& now);
  void MarkUnconfirmed(std::int64_t id, std::optional<std::string_view> resultCode,
                       const CivilTime& now);
  // sent becomes done; a failed or unconfirmed row keeps its state and gets its
  // finishing time.
  void MarkDone(std::int64_t id, const CivilTime& now);
  // Rows left in the sent state by a run or a process that ended: the exchange may
  // have applied them, so they become unconfirmed and are not sent again. Returns
  // how many.
  int SettleSent(const CivilTime& now);
  // A command taken from the queue that the driver never sent: pending again.
  void Requeue(std::int64_t id);
  std::optional<RequestRow> Request(std::int64_t id);
  std::vector<RequestRow> Requests();

  // Records, one row each, committed durably (the one fsync a record costs)
  // before they return. The exchange holds a record until it is acknowledged and
  // sends it again when the ACK is lost, so a record identical in the exchange's
  // content to the last record stored from this line (UseLine), of any kind and
  // also across a restart, is that record again: its row's `copies` goes up and
  // Add returns false. Any other record is new (true), however alike. The
  // confirmations of queued commands are the driver's own: always new, and they
  // leave the line's last record as it is.
  bool Add(const CallRow& row, const CivilTime& now);
  // The call and its charge in one transaction (a copy gets no second charge).
  bool Add(const CallRow& row, const Charge& charge, const CivilTime& now);
  bool Add(const CallRow& row, const std::optional<Charge>& charge, const CivilTime& now);
  // A wake-up result and an alarm with the event the driver raised for them just
  // before, in one transaction: one record, one copy rule.
  bool Add(const WakeupRow& row, const std::optional<EventRow>& event, const CivilTime& now);
  bool Add(const WakeupRow& row, const CivilTime& now);
  bool Add(const RoomStatusRow& row, const CivilTime& now);
  bool Add(const AlarmAckRow& row, const CivilTime& now);
  bool Add(const AlarmRow& row, const std::optional<EventRow>& event, const CivilTime& now);
  bool Add(const AlarmRow& row, const CivilTime& now);
  bool Add(const ClassRow& row, const CivilTime& now);
  bool Add(const EventRow& row, const CivilTime& now);
  // The line (port number) whose last record a new record is compared with; 1
  // unless set.
  void UseLine(std::int64_t portNumber) { line_ = portNumber; }
  // Written without an fsync of their own (synchronous=NORMAL in WAL mode): they
  // become durable with the next record's commit, or at the next checkpoint; a
  // power cut may lose the last few, never the database.
  void AddLinkState(bool failing, const CivilTime& now);
  void AddLog(const std::optional<std::string>& at, std::string_view text);
  // The link's log lines wait here and are written by FlushLog, in one
  // transaction without an fsync of its own: the runner calls it when the line is
  // idle, when a few dozen lines wait and at the end of a run, so that a record's
  // commit carries nothing but the record (they become durable with the next
  // record's commit).
  void QueueLog(const std::optional<std::string>& at, std::string_view text);
  std::size_t QueuedLogLines() const { return queuedLog_.size(); }
  // Throws SqliteError (the lines are then dropped).
  void FlushLog();
  // The commands still waiting to be sent: an index lookup, cheap enough for the
  // status line's redraw (CountRows counts every table).
  std::int64_t PendingCount();
  // The heartbeat row of a port number, written without an fsync of its own.
  void Beat(const Heartbeat& beat);
  std::optional<Heartbeat> LastBeat(std::int64_t portNumber);

  // This database's identity (site_database), made with the file.
  std::string DatabaseId();
  // The outbox is kept only while the site forwards (schema.h's KeepOutbox): set
  // by `run` at its start.
  void KeepOutbox(bool keep);

  // The outbox (the forwarder's own connection). Entries after seq in commit
  // order, at most limit.
  std::vector<OutboxEntry> OutboxAfter(std::int64_t seq, int limit);
  // The entries of these seqs (those still there), in seq order.
  std::vector<OutboxEntry> OutboxEntries(const std::vector<std::int64_t>& seqs);
  // The broker took them: one short transaction for the batch.
  void MarkPublished(const std::vector<std::int64_t>& seqs, const std::string& at);
  // The centre committed them: gone from the outbox. Returns how many were there.
  int DeleteConfirmed(const std::vector<std::pair<std::string, std::int64_t>>& tableAndRow);
  // The same, each entry only when its seq is not newer than the one confirmed.
  int DeleteConfirmedUpTo(const std::vector<ConfirmedEntry>& entries);
  OutboxCounts CountOutbox();
  // A command of the centre, queued once by its id (the caller checked it).
  CentralQueued QueueCentral(const NewRequest& request, const std::string& centralId,
                             const CivilTime& now);
  bool CentralKnown(const std::string& centralId);
  // A command of the centre's refused here: a command_results row in state refused
  // with the reason, forwarded like every row; true when it is the first for the id.
  bool RefuseCentral(const std::string& centralId, const std::string& reason, const CivilTime& now);
  // PRAGMA data_version: changes when another connection committed.
  std::int64_t DataVersion();
  void SaveForwardState(const ForwardState& state);
  std::optional<ForwardState> LoadForwardState();

  // Reports. since: calls that started at or after it (ISO text), all when empty.
  std::vector<StoredCall> Calls(const std::optional<std::string>& since);
  std::vector<StoredCall> Calls(const CallFilter& filter);
  std::vector<TimelineEntry> Timeline();
  void ForEachTimelineEntry(const std::function<void(const TimelineEntry&)>& each);
  std::vector<std::pair<std::optional<std::string>, std::string>> LogLines(int limit);
  Counts CountRows();

  // The front desk's queries (desk_queries.cpp), each from the indexes, so that
  // they answer alike on a new database and on a year of rows. now: ISO
  // date-time; a wake-up call before it is no longer next.
  std::vector<DeskRoom> DeskRooms(const std::string& now,
                                  const std::optional<std::string>& extension = std::nullopt);
  QueueCounts DeskQueue();
  // The room's alarms seen to by a desk user at an ISO local time; the row's id.
  std::int64_t AcknowledgeAlarms(const std::string& extension, const std::string& user,
                                 const std::string& at);
  // The newest id of a table of the store's own (0 when empty).
  std::int64_t LastId(std::string_view table);
  // The commands pending or sent.
  std::vector<RequestRow> OpenRequests();
  // The commands after an id, and those of the ids given (commands under way).
  std::vector<RequestRow> RequestsSince(std::int64_t after, const std::vector<std::int64_t>& open);
  // The calls of the filter, one by one to the visitor (never all in memory), at
  // most limit of them when given.
  void ForEachCall(const CallFilter& filter, CallOrder order, std::optional<std::int64_t> limit,
                   const std::function<void(const StoredCall&)>& visit);

  // A write that commits and leaves nothing behind, into the table that takes the
  // most rows: throws SqliteError when the database cannot take a record now (a
  // full disk, a file made read-only).
  void ProbeWrite();
  // Deletes the operator log lines stamped before the ISO date-time; returns how many.
  int PruneLog(const std::string& before);

 private:
  void Migrate();
  // Reads the outbox rows a select yields (seq, tbl, row_id, committed_at,
  // published_at), then each entry's row.
  std::vector<OutboxEntry> ReadOutbox(Statement& select);
  // The statement of this text, prepared once per connection.
  Statement& Prepared(const char* sql);
  // The rows a record became: its own and, for an alarm or a wake-up result, its
  // event's.
  struct RecordRows {
    std::int64_t rowId = 0;
    std::optional<std::int64_t> eventId;
  };
  // Stores a record once in one durable transaction: its copy counted when its
  // fingerprint is the line's last record's, else the rows `insert` writes. An
  // empty fingerprint: not the exchange's record, never a copy.
  bool AddRecord(std::string_view table, const std::string& fingerprint,
                 const std::function<RecordRows()>& insert);
  // Runs a record table's insert, received_at (now) bound first; the new row's id.
  template <typename... Values>
  std::int64_t Insert(const char* sql, const CivilTime& now, const Values&... values);
  std::optional<std::int64_t> InsertEvent(const std::optional<EventRow>& event,
                                          const CivilTime& now);

  std::string path_;
  Database db_;
  std::unordered_map<std::string, std::unique_ptr<Statement>> prepared_;
  // PRAGMA data_version when the queue was last found empty.
  std::optional<std::int64_t> queueEmptyAt_;
  std::chrono::milliseconds queueCheckEvery_{0};
  std::chrono::steady_clock::time_point queueCheckedAt_{};
  std::int64_t line_ = 1;
  struct LogLine {
    std::optional<std::string> at;
    std::string text;
  };
  std::vector<LogLine> queuedLog_;
};

}  // namespace pbx::host
