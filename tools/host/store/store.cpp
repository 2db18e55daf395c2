// SPDX-License-Identifier: Apache-2.0
#include "host/store/store.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <tuple>

#include "chain/names.h"
#include "host/store/record_kinds.h"
#include "host/store/schema.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx::host {

namespace {

// ReadRequest reads these by position: a column added or moved here must move there as well.
constexpr const char* kRequestColumns =
    "id, code, extension, class_value, wakeup_date, wakeup_time, state, retries, result_code, "
    "queued_at, sent_at, finished_at";

// The statement must stand on a row whose SELECT began with kRequestColumns. Columns that may be
// NULL become nullopt, so "not given" stays distinct from an empty text.
RequestRow ReadRequest(const Statement& s) {
  RequestRow row;
  row.id = s.Int(0);
  row.request.code = s.Text(1);
  row.request.extension = s.Text(2);
  row.request.classValue = s.OptionalText(3);
  row.request.wakeupDate = s.OptionalText(4);
  row.request.wakeupTime = s.OptionalText(5);
  row.state = s.Text(6);
  row.retries = s.Int(7);
  row.resultCode = s.OptionalText(8);
  row.queuedAt = s.Text(9);
  row.sentAt = s.OptionalText(10);
  row.finishedAt = s.OptionalText(11);
  return row;
}

std::string OrDash(const std::optional<std::string>& text) {
  return text ? *text : "-";
}

// The statements that make one commit durable: the connection writes with
// synchronous=NORMAL (in WAL mode a commit then costs no fsync, and the file stays
// whole whatever happens), and a record's transaction alone is written with FULL.
// The pragma cannot change inside a transaction, so it brackets it.
constexpr const char* kSyncFull = "PRAGMA synchronous = FULL";
constexpr const char* kSyncNormal = "PRAGMA synchronous = NORMAL";

}  // namespace

namespace {

// The insert of each record table; received_at (the host's clock) first.
constexpr const char* kInsertCall =
    "INSERT INTO call_records (received_at, call_date, start, duration_s, extension, "
    "meter_pulses, called_number) VALUES (?, ?, ?, ?, ?, ?, ?)";
// The order of the columns is the order in which Add passes the values: here the extension stands
// between the second and the third time.
constexpr const char* kInsertWakeup =
    "INSERT INTO wakeups (received_at, kind, first_time, second_time, extension, third_time, "
    "event_code) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertRoomStatus =
    "INSERT INTO room_status (received_at, kind, at, at2, extension, status1, status2) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertAlarmAck =
    "INSERT INTO alarm_acks (received_at, kind, at, at2, extension) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kInsertAlarm =
    "INSERT INTO alarms (received_at, kind, now, at, extension, event_code) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertClass =
    "INSERT INTO class_reports (received_at, kind, now, extension, class_text) "
    "VALUES (?, ?, ?, ?, ?)";
constexpr const char* kInsertEvent =
    "INSERT INTO events (received_at, source, extension, at, event_code) VALUES (?, ?, ?, ?, ?)";

// The exchange's content of a record as one text, the table first: two records
// are the same record sent again only when these are equal. The driver's own
// reading of its clock (an alarm's or a class report's "now", a wake-up result's
// first two times and its event's time) is no part of it: it differs between two
// sendings of one record.
class Fingerprint {
 public:
  explicit Fingerprint(std::string_view table) : text_(table) {}
  Fingerprint& operator<<(const std::string& field) {
    // A separator goes before each field, so neighbouring fields cannot run together: "12", "3"
    // and "1", "23" would both join to "123", but differ with the separator between them.
    text_ += '\x1f';
    text_ += field;
    return *this;
  }
  Fingerprint& operator<<(const std::optional<std::string>& field) {
    // An absent field gets a mark of its own, so that it does not equal an empty text.
    return field ? *this << *field : *this << std::string("\x1e");
  }
  Fingerprint& operator<<(std::int64_t field) { return *this << std::to_string(field); }
  Fingerprint& operator<<(const std::optional<std::int64_t>& field) {
    return field ? *this << *field : *this << std::string("\x1e");
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// An alarm's event carries the record's time; a wake-up's only the driver's.
Fingerprint& operator<<(Fingerprint& f, const EventRow& event) {
  // For a source other than "alarm" the time is left out; otherwise a wake-up result sent again
  // would look like a new record.
  f << event.source << event.extension << event.eventCode;
  return event.source == "alarm" ? f << event.at : f;
}

// "UPDATE <table> SET copies = copies + 1 WHERE id = ?" of a record table, the
// name taken from this program's list (never from the database's text).
const char* CountCopySql(std::string_view table) {
  // Built once and kept until the program ends, so the pointers handed out stay valid for
  // Prepared.
  static const auto texts = [] {
    std::array<std::string, kForwardedTables.size()> sql;
    for (std::size_t i = 0; i < sql.size(); ++i)
      sql[i] = "UPDATE " + std::string(kForwardedTables[i].name) +
               " SET copies = copies + 1 WHERE id = ?";
    return sql;
  }();
  // Null for a table that is unknown or keeps no count; AddRecord then stores the repeated record
  // as a new row.
  for (std::size_t i = 0; i < kForwardedTables.size(); ++i)
    if (kForwardedTables[i].copies && kForwardedTables[i].name == table) return texts[i].c_str();
  return nullptr;
}

}  // namespace

Store::Store(const std::string& path, StoreOpen open)
    : path_(path), db_(path, open == StoreOpen::kCreate) {
  // WAL: the link writes while another process reads or queues. A memory database
  // stays in its own journal mode.
  db_.Exec("PRAGMA journal_mode = WAL");
  // The schema is brought up to date before anything is prepared against its tables.
  Migrate();
  // The level belongs to the connection and is not kept in the file, so it is set at each opening.
  // Coming after Migrate, it leaves the schema steps at the connection's default level.
  db_.Exec(kSyncNormal);
}

Statement& Store::Prepared(const char* sql) {
  // One statement per text, shared by its users: whoever steps it must reset it before the text is
  // used again, or the next Bind fails. The texts passed here are literals or static strings; SQL
  // put together at run time gets a Statement of its own. If preparing throws, the slot stays null
  // and a later call tries again.
  std::unique_ptr<Statement>& statement = prepared_[sql];
  if (!statement) statement = std::make_unique<Statement>(db_, sql);
  return *statement;
}

// One durable transaction: the line's last record compared, then its copy
// counted or the new rows written and made the line's last record. A failure
// anywhere rolls it all back, and the record is refused.
bool Store::AddRecord(std::string_view table, const std::string& fingerprint,
                      const std::function<RecordRows()>& insert) {
  Prepared(kSyncFull).Run();
  // Declared before the transaction and so destroyed after it: the level goes back to NORMAL when
  // the COMMIT or ROLLBACK is over, on the paths that return as well as on those that throw.
  struct Relax {
    Store& store;
    ~Relax() {
      try {
        store.Prepared(kSyncNormal).Run();
      } catch (const SqliteError&) {
        // Left at FULL: slower, never less safe.
      }
    }
  } relax{*this};
  // The write lock is taken before the last record is read, so no other process can change that
  // row between the comparison and the write.
  Transaction tx(db_);
  // An empty fingerprint marks a row of the driver's own: it is stored without a comparison and
  // leaves line_last_record alone.
  const bool exchanges = !fingerprint.empty();
  if (exchanges) {
    Statement& last = Prepared(
        "SELECT fingerprint, tbl, row_id, event_id FROM line_last_record WHERE port_number = ?");
    last.Bind(1, line_);
    // The comparison is with the line's last record alone. A, A gives one row counted twice; A, B,
    // A gives three rows, as B has taken A's place by then.
    const bool copy = last.Step() && last.Text(0) == fingerprint;
    const char* countRow = copy ? CountCopySql(last.Text(1)) : nullptr;
    const std::int64_t rowId = copy ? last.Int(2) : 0;
    const std::optional<std::int64_t> eventId = copy ? last.OptionalInt(3) : std::nullopt;
    // The columns are gone after a reset, so what is needed was copied out first.
    last.Reset();
    // For an alarm stored as row 41 with event 17, a copy adds one to copies in both rows and
    // inserts nothing. False tells the caller that the record was a repeat; the COMMIT still has
    // to succeed before that is said.
    if (countRow != nullptr) {
      Prepared(countRow).Bind(1, rowId).Run();
      if (eventId) Prepared(CountCopySql("events")).Bind(1, *eventId).Run();
      tx.Commit();
      return false;
    }
  }
  // The callback runs inside this transaction: if it throws, the rows it wrote and the line's last
  // record go back together.
  const RecordRows rows = insert();
  if (exchanges) {
    // One row per port, replaced by each new record, so the comparison costs one lookup however
    // long the history is.
    Prepared(
        "INSERT INTO line_last_record (port_number, fingerprint, tbl, row_id, event_id) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT (port_number) DO UPDATE SET "
        "fingerprint = excluded.fingerprint, tbl = excluded.tbl, row_id = excluded.row_id, "
        "event_id = excluded.event_id")
        .BindAll(line_, fingerprint, table, rows.rowId, rows.eventId)
        .Run();
  }
  tx.Commit();
  return true;
}

void Store::QueueLog(const std::optional<std::string>& at, std::string_view text) {
  // Kept in memory until FlushLog; lines still here when the process ends are lost. AddLog writes
  // at once.
  queuedLog_.push_back({at, std::string(text)});
}

void Store::FlushLog() {
  if (queuedLog_.empty()) return;
  try {
    // One transaction for the whole queue: one commit instead of one per line, and either all the
    // lines are stored or none.
    Transaction tx(db_);
    Statement& insert = Prepared("INSERT INTO operator_log (at, text) VALUES (?, ?)");
    for (const LogLine& line : queuedLog_)
      insert.BindAll(line.at, line.text).Run();
    tx.Commit();
  } catch (const SqliteError&) {
    // The lines are dropped on failure too, so the queue cannot grow while the disk is full; the
    // caller learns of it from the exception.
    queuedLog_.clear();
    throw;
  }
  queuedLog_.clear();
}

template <typename... Values>
std::int64_t Store::Insert(const char* sql, const CivilTime& now, const Values&... values) {
  // The host's time is parameter 1 and the values follow from 2 on, which is why received_at comes
  // first in the insert texts.
  Prepared(sql).BindAll(IsoDateTime(now), values...).Run();
  // Rows that a trigger inserts, such as the outbox's, do not disturb this id: SQLite restores it
  // when the trigger ends.
  return db_.LastInsertId();
}

std::optional<std::int64_t> Store::InsertEvent(const std::optional<EventRow>& event,
                                               const CivilTime& now) {
  // No event, no row: the nullopt becomes a NULL event_id in line_last_record, and a later copy
  // then counts the record alone.
  if (!event) return std::nullopt;
  return Insert(kInsertEvent, now, event->source, event->extension, event->at, event->eventCode);
}

void Store::Migrate() {
  // A step may make a table again: references are checked at its end instead.
  db_.Exec("PRAGMA foreign_keys = OFF");
  Upgrade(db_);
  db_.Exec("PRAGMA foreign_keys = ON");
}

std::int64_t Store::Queue(const NewRequest& request, const CivilTime& now) {
  // The operator was told it is queued: durable like a record.
  db_.Exec(kSyncFull);
  Transaction tx(db_);
  Statement(db_,
            "INSERT INTO requests (code, extension, class_value, wakeup_date, "
            "wakeup_time, queued_at) VALUES (?, ?, ?, ?, ?, ?)")
      .BindAll(request.code, request.extension, request.classValue, request.wakeupDate,
               request.wakeupTime, IsoDateTime(now))
      .Run();
  const std::int64_t id = db_.LastInsertId();
  tx.Commit();
  // data_version does not change for this connection's own commits, so TakeOldestPending would go
  // on believing the queue empty; forgetting the mark makes it look again.
  queueEmptyAt_.reset();
  db_.Exec(kSyncNormal);
  return id;
}

std::optional<RequestRow> Store::TakeOldestPending(const CivilTime& now) {
  // Found empty a moment ago: not even data_version is read (a read transaction
  // and its locks on every pass of the driver's loop, which paces the records).
  const auto steady = std::chrono::steady_clock::now();
  // The wait applies only after the queue was found empty. While requests are waiting, each call
  // goes on to the table, so a full queue is not slowed down.
  if (queueEmptyAt_ && steady - queueCheckedAt_ < queueCheckEvery_) return std::nullopt;
  queueCheckedAt_ = steady;
  Statement& version = Prepared("PRAGMA data_version");
  const std::int64_t seen = version.Step() ? version.Int(0) : -1;
  version.Reset();
  // The same version as when the queue was last empty means that no other connection has committed
  // since. Found empty at 12, another process queues a request and the version becomes 13: the
  // table is read again. An unset mark equals no version.
  if (queueEmptyAt_ == seen) return std::nullopt;
  // Finding the row and marking it sent happen under one write lock, so two processes cannot take
  // the same request.
  Transaction tx(db_);
  const std::string sql = std::string("SELECT ") + kRequestColumns +
                          " FROM requests WHERE state = 'pending' ORDER BY id LIMIT 1";
  Statement select(db_, sql.c_str());
  if (!select.Step()) {
    // The version was read before the transaction began. A commit that slipped in between has a
    // newer version, so the next check differs and looks again; read afterwards, that change could
    // be missed. The return rolls back a transaction that wrote nothing.
    queueEmptyAt_ = seen;
    return std::nullopt;
  }
  RequestRow row = ReadRequest(select);
  select.Reset();
  Statement mark(db_, "UPDATE requests SET state = 'sent', retries = 0, sent_at = ? WHERE id = ?");
  mark.Bind(1, IsoDateTime(now)).Bind(2, row.id).Run();
  tx.Commit();
  // The row was read before the UPDATE, so its state and time are set by hand to what the table
  // now holds.
  row.state = kStateSent;
  row.sentAt = IsoDateTime(now);
  return row;
}

void Store::SetRetries(std::int64_t id, std::int64_t retries) {
  Statement update(db_, "UPDATE requests SET retries = ? WHERE id = ?");
  update.Bind(1, retries).Bind(2, id).Run();
}

void Store::MarkFailed(std::int64_t id, std::string_view resultCode, const CivilTime& now) {
  // Written at NORMAL, like the other changes of state after sending: the last of them may be
  // missing after a power cut, unlike a record or a newly queued request.
  Statement update(db_,
                   "UPDATE requests SET state = 'failed', result_code = ?, finished_at = ? "
                   "WHERE id = ?");
  update.Bind(1, resultCode).Bind(2, IsoDateTime(now)).Bind(3, id).Run();
}

void Store::MarkUnconfirmed(std::int64_t id, std::optional<std::string_view> resultCode,
                            const CivilTime& now) {
  Statement update(db_,
                   "UPDATE requests SET state = 'unconfirmed', result_code = ?, finished_at = ? "
                   "WHERE id = ?");
  // Bind has no form for an optional string_view, hence the two branches. Without a code the
  // column becomes NULL, even if it held one before.
  if (resultCode) {
    update.Bind(1, *resultCode);
  } else {
    update.BindNull(1);
  }
  update.Bind(2, IsoDateTime(now)).Bind(3, id).Run();
}

void Store::MarkDone(std::int64_t id, const CivilTime& now) {
  // A request already failed or unconfirmed keeps that state and its result code, and only
  // finished_at moves; from another state it becomes done. So calling this after MarkFailed does
  // not hide the failure.
  Statement update(db_,
                   "UPDATE requests SET state = CASE WHEN state IN ('failed', 'unconfirmed') "
                   "THEN state ELSE 'done' END, finished_at = ? WHERE id = ?");
  update.Bind(1, IsoDateTime(now)).Bind(2, id).Run();
}

int Store::SettleSent(const CivilTime& now) {
  // Takes every sent row, whoever sent it: called while a request is still under way, it would
  // close that one too. The result code stays as it was, and the number of rows settled is
  // returned.
  Statement update(
      db_, "UPDATE requests SET state = 'unconfirmed', finished_at = ? WHERE state = 'sent'");
  update.Bind(1, IsoDateTime(now)).Run();
  return db_.Changes();
}

void Store::Requeue(std::int64_t id) {
  // The state test leaves a request alone that was settled in the meantime. The id is unchanged,
  // so the request goes back ahead of those queued after it.
  Statement(db_,
            "UPDATE requests SET state = 'pending', sent_at = NULL WHERE id = ? AND "
            "state = 'sent'")
      .Bind(1, id)
      .Run();
  // This connection's own change does not show in data_version; without the reset the request
  // could lie unseen until another process commits.
  queueEmptyAt_.reset();
}

std::optional<RequestRow> Store::Request(std::int64_t id) {
  const std::string sql = std::string("SELECT ") + kRequestColumns + " FROM requests WHERE id = ?";
  Statement select(db_, sql.c_str());
  select.Bind(1, id);
  // No row means no request with that id: nullopt, not an error.
  if (!select.Step()) return std::nullopt;
  return ReadRequest(select);
}

std::vector<RequestRow> Store::Requests() {
  const std::string sql = std::string("SELECT ") + kRequestColumns + " FROM requests ORDER BY id";
  Statement select(db_, sql.c_str());
  std::vector<RequestRow> rows;
  while (select.Step())
    rows.push_back(ReadRequest(select));
  return rows;
}

std::int64_t Store::LastId(std::string_view table) {
  // A table's name cannot be bound, so it is pasted in: pass only names from this program. An
  // empty table gives 0, which suits a later "id > ?" that should take everything.
  const std::string sql = "SELECT coalesce(max(id), 0) FROM " + std::string(table);
  Statement select(db_, sql.c_str());
  return select.Step() ? select.Int(0) : 0;
}

std::vector<RequestRow> Store::OpenRequests() {
  // The ids found here can be handed to RequestsSince later, which then shows what became of them.
  const std::string sql = std::string("SELECT ") + kRequestColumns +
                          " FROM requests WHERE state IN ('pending', 'sent') ORDER BY id";
  Statement select(db_, sql.c_str());
  std::vector<RequestRow> rows;
  while (select.Step())
    rows.push_back(ReadRequest(select));
  return rows;
}

std::vector<RequestRow> Store::RequestsSince(std::int64_t after,
                                             const std::vector<std::int64_t>& open) {
  std::string sql = std::string("SELECT ") + kRequestColumns + " FROM requests WHERE id > ?";
  // For two open ids the text becomes "id > ? OR id IN (?, ?) ORDER BY id". With none, the IN part
  // is left out altogether. A row that meets both conditions comes once.
  for (std::size_t i = 0; i < open.size(); ++i)
    sql += i == 0 ? " OR id IN (?" : ", ?";
  sql += open.empty() ? " ORDER BY id" : ") ORDER BY id";
  Statement select(db_, sql.c_str());
  select.Bind(1, after);
  // Parameter 1 is `after`, so open[0] goes to 2, open[1] to 3. SQLite's limit on parameters
  // bounds the length of the list.
  for (std::size_t i = 0; i < open.size(); ++i)
    select.Bind(static_cast<int>(i) + 2, open[i]);
  std::vector<RequestRow> rows;
  while (select.Step())
    rows.push_back(ReadRequest(select));
  return rows;
}

bool Store::Add(const CallRow& row, const CivilTime& now) {
  return Add(row, std::nullopt, now);
}

bool Store::Add(const CallRow& row, const Charge& charge, const CivilTime& now) {
  return Add(row, std::optional(charge), now);
}

// The call and its charge in one transaction (a copy gets no second charge).
bool Store::Add(const CallRow& row, const std::optional<Charge>& charge, const CivilTime& now) {
  Fingerprint f("call_records");
  // The charge is not part of the fingerprint: the same call with another charge is still a copy,
  // and the first charge stays.
  f << row.callDate << row.start << row.durationSeconds << row.extension << row.meterPulses
    << row.calledNumber;
  return AddRecord("call_records", f.text(), [&] {
    // The call goes in first because the charge refers to it by this id; a charge that fails takes
    // the call back with it.
    const std::int64_t id = Insert(kInsertCall, now, row.callDate, row.start, row.durationSeconds,
                                   row.extension, row.meterPulses, row.calledNumber);
    if (charge) {
      Prepared(
          "INSERT INTO call_charges (call_id, amount_cents, currency, tariff_version, rule) "
          "VALUES (?, ?, ?, ?, ?)")
          .BindAll(id, charge->cents, charge->currency, charge->tariffVersion, charge->rule)
          .Run();
    }
    return RecordRows{id, std::nullopt};
  });
}

// A wake-up result ("28", "29") is the exchange's record; the confirmations of
// queued commands ("14", "15") are the driver's own, never a copy, and they leave
// the line's last record as it is.
bool Store::Add(const WakeupRow& row, const std::optional<EventRow>& event, const CivilTime& now) {
  // Decides whether the record takes part in the comparison at all: for the other kinds an empty
  // fingerprint goes to AddRecord, and two equal confirmations give two rows.
  const bool result =
      row.kind == record_kind::kWakeupAnswered || row.kind == record_kind::kWakeupNotAnswered;
  Fingerprint f("wakeups");
  f << row.kind << row.extension << row.third << row.eventCode;
  if (event) f << *event;
  return AddRecord("wakeups", result ? f.text() : std::string(), [&] {
    // The event is inserted before its record, in the order the driver raised them, and gets the
    // same received_at, since both use `now`.
    const std::optional<std::int64_t> eventId = InsertEvent(event, now);
    return RecordRows{Insert(kInsertWakeup, now, row.kind, row.first, row.second, row.extension,
                             row.third, row.eventCode),
                      eventId};
  });
}

bool Store::Add(const WakeupRow& row, const CivilTime& now) {
  return Add(row, std::nullopt, now);
}

bool Store::Add(const RoomStatusRow& row, const CivilTime& now) {
  Fingerprint f("room_status");
  // Every field but received_at counts here, both times included, so a status reported again with
  // another time is a new row.
  f << row.kind << row.at << row.at2 << row.extension << row.status1 << row.status2;
  return AddRecord("room_status", f.text(), [&] {
    return RecordRows{Insert(kInsertRoomStatus, now, row.kind, row.at, row.at2, row.extension,
                             row.status1, row.status2),
                      std::nullopt};
  });
}

bool Store::Add(const AlarmAckRow& row, const CivilTime& now) {
  Fingerprint f("alarm_acks");
  // Both times belong to the comparison: the same alarm acknowledged at another time is stored as
  // a new row.
  f << row.kind << row.at << row.at2 << row.extension;
  return AddRecord("alarm_acks", f.text(), [&] {
    return RecordRows{Insert(kInsertAlarmAck, now, row.kind, row.at, row.at2, row.extension),
                      std::nullopt};
  });
}

bool Store::Add(const AlarmRow& row, const std::optional<EventRow>& event, const CivilTime& now) {
  Fingerprint f("alarms");
  // row.now is stored but not compared. After a copy the row still holds the reading of the first
  // sending.
  f << row.kind << row.at << row.extension << row.eventCode;
  if (event) f << *event;
  return AddRecord("alarms", f.text(), [&] {
    const std::optional<std::int64_t> eventId = InsertEvent(event, now);
    return RecordRows{
        Insert(kInsertAlarm, now, row.kind, row.now, row.at, row.extension, row.eventCode),
        eventId};
  });
}

bool Store::Add(const AlarmRow& row, const CivilTime& now) {
  return Add(row, std::nullopt, now);
}

bool Store::Add(const ClassRow& row, const CivilTime& now) {
  Fingerprint f("class_reports");
  // With no time in it, the same class reported twice in a row for one extension is a copy,
  // however far apart the two came.
  f << row.kind << row.extension << row.classText;
  return AddRecord("class_reports", f.text(), [&] {
    return RecordRows{Insert(kInsertClass, now, row.kind, row.now, row.extension, row.classText),
                      std::nullopt};
  });
}

// An event with no record after it (the driver raises each just before its
// record): a record of its own.
bool Store::Add(const EventRow& row, const CivilTime& now) {
  Fingerprint f("events");
  f << row;
  return AddRecord("events", f.text(), [&] {
    // The event is the record itself, so its id is the row id and the event id stays empty: given
    // in both places, a copy would be counted twice. InsertEvent receives a row here, so its
    // result holds a value.
    return RecordRows{*InsertEvent(row, now), std::nullopt};
  });
}

void Store::AddLinkState(bool failing, const CivilTime& now) {
  // The flag is stored as 1 or 0, and the timeline tests it against 0.
  Prepared("INSERT INTO link_states (at, failing) VALUES (?, ?)")
      .BindAll(IsoDateTime(now), std::int64_t{failing ? 1 : 0})
      .Run();
}

void Store::AddLog(const std::optional<std::string>& at, std::string_view text) {
  Prepared("INSERT INTO operator_log (at, text) VALUES (?, ?)").BindAll(at, text).Run();
}

void Store::Beat(const Heartbeat& beat) {
  // One row per port, overwritten at each beat, so the table does not grow. A time that is absent
  // in the beat overwrites the stored one with NULL.
  Prepared(
      "INSERT INTO heartbeat (port_number, pid, beat_at, phase, store_failed, last_record_at, "
      "last_answer_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (port_number) DO UPDATE SET "
      "pid = excluded.pid, beat_at = excluded.beat_at, phase = excluded.phase, "
      "store_failed = excluded.store_failed, last_record_at = excluded.last_record_at, "
      "last_answer_at = excluded.last_answer_at")
      .BindAll(beat.portNumber, beat.pid, beat.beatAt, beat.phase,
               std::int64_t{beat.storeFailed ? 1 : 0}, beat.lastRecordAt, beat.lastAnswerAt)
      .Run();
}

std::optional<Heartbeat> Store::LastBeat(std::int64_t portNumber) {
  Statement select(db_,
                   "SELECT port_number, pid, beat_at, phase, store_failed, last_record_at, "
                   "last_answer_at FROM heartbeat WHERE port_number = ?");
  select.Bind(1, portNumber);
  // Nothing under this port: no beat was stored for it, which differs from an old beat.
  if (!select.Step()) return std::nullopt;
  // The columns fill the struct by position, so the SELECT and Heartbeat's fields must keep the
  // same order.
  return Heartbeat{select.Int(0),         select.Int(1),      select.Text(2),
                   select.Text(3),        select.Int(4) != 0, select.OptionalText(5),
                   select.OptionalText(6)};
}

std::int64_t Store::PendingCount() {
  Statement& count = Prepared("SELECT count(*) FROM requests WHERE state = 'pending'");
  const std::int64_t n = count.Step() ? count.Int(0) : 0;
  // A shared statement left on its row would keep a read snapshot open, and checkpoints could not
  // get past it.
  count.Reset();
  return n;
}

std::vector<StoredCall> Store::Calls(const std::optional<std::string>& since) {
  return Calls(CallFilter{since, std::nullopt, std::nullopt, std::nullopt});
}

std::vector<StoredCall> Store::Calls(const CallFilter& filter) {
  std::vector<StoredCall> calls;
  ForEachCall(filter, CallOrder::kByStart, std::nullopt,
              [&](const StoredCall& c) { calls.push_back(c); });
  return calls;
}

namespace {

// One table's rows of the timeline, in the order of their time, read as they are needed.
struct TimelineSource {
  // Held by pointer because a Statement can be neither copied nor moved, while the sources are
  // moved into a vector.
  std::unique_ptr<Statement> select;
  const char* table;
  std::function<std::string(const Statement&)> details;
  // The row read but not yet handed out; empty once the table has no more.
  std::optional<TimelineEntry> head;

  void Advance() {
    head.reset();
    // Columns 0 and 1 must be the time and the extension in each SELECT; `details` reads the ones
    // after them. Not to be called again after the end: SQLite would start the query over.
    if (select->Step())
      head = TimelineEntry{select->Text(0), table, select->Text(1), details(*select)};
  }
};

}  // namespace

// Every table's rows merged by their time (a table listed earlier first at the same time),
// a row at a time: a year's database in constant memory.
void Store::ForEachTimelineEntry(const std::function<void(const TimelineEntry&)>& each) {
  std::vector<TimelineSource> sources;
  const auto collect = [&](const char* sql, const char* table,
                           std::function<std::string(const Statement&)> details,
                           std::vector<std::string_view> params = {}) {
    auto select = std::make_unique<Statement>(db_, sql);
    for (std::size_t i = 0; i < params.size(); ++i)
      select->Bind(static_cast<int>(i + 1), params[i]);
    sources.push_back({std::move(select), table, std::move(details), std::nullopt});
  };
  // A confirmation carries only the date of the call (at midnight); the time the
  // command asked for is in the queue row it confirms: the latest one of that code,
  // extension and date queued before the confirmation arrived.
  collect(
      "SELECT received_at, extension, kind, first_time, second_time, third_time, event_code, "
      "(SELECT r.wakeup_time FROM requests r WHERE r.code = ?1 AND w.kind = ?2 "
      "AND r.extension = w.extension AND r.wakeup_date = substr(w.second_time, 1, 10) "
      "AND r.queued_at <= w.received_at ORDER BY r.id DESC LIMIT 1) "
      "FROM wakeups w ORDER BY received_at, id",
      "wake-up",
      [](const Statement& s) {
        const std::string recordKind = s.Text(2);
        // The inner SELECT tests for the kind of a set wake-up, so a cancelled one finds no
        // request, column 7 is NULL and its text has no "asked for".
        if (recordKind == record_kind::kWakeupSet || recordKind == record_kind::kWakeupCancelled) {
          const std::string asked = s.IsNull(7) ? "" : ", asked for " + s.Text(7);
          return std::string(recordKind == record_kind::kWakeupSet ? "set" : "cancelled") +
                 " for " + OrDash(s.OptionalText(4)) + asked + " (kind " + recordKind + ")";
        }
        // A result shows the event code and the third time; the first two are the driver's own
        // readings.
        return "result " + s.Text(6) + " at " + OrDash(s.OptionalText(5)) + " (kind " + recordKind +
               ")";
      },
      {PBX_REQUEST_SET_WAKEUP, record_kind::kWakeupSet});
  collect(
      "SELECT received_at, extension, status1, status2, at FROM room_status ORDER BY received_at, "
      "id",
      "room status", [](const Statement& s) {
        return "status " + s.Text(2) + "-" + s.Text(3) + " at " + OrDash(s.OptionalText(4));
      });
  collect("SELECT received_at, extension, at FROM alarm_acks ORDER BY received_at, id", "alarm ack",
          [](const Statement& s) { return "acknowledged at " + OrDash(s.OptionalText(2)); });
  collect("SELECT received_at, extension, event_code, at FROM alarms ORDER BY received_at, id",
          "alarm",
          [](const Statement& s) { return s.Text(2) + " at " + OrDash(s.OptionalText(3)); });
  collect("SELECT received_at, extension, class_text FROM class_reports ORDER BY received_at, id",
          "class", [](const Statement& s) { return "class " + s.Text(2); });
  collect(
      "SELECT received_at, extension, source, event_code, at FROM events ORDER BY received_at, id",
      "event", [](const Statement& s) {
        return s.Text(2) + " event " + s.Text(3) + " at " + OrDash(s.OptionalText(4));
      });
  // A link state has no extension; the empty text keeps the columns where Advance expects them.
  collect("SELECT at, '', failing FROM link_states ORDER BY at, id", "link",
          [](const Statement& s) {
            return std::string(s.Int(2) != 0 ? "exchange not answering" : "messages arrive again");
          });
  collect(
      "SELECT queued_at, extension, id, code, state, result_code, retries, class_value, "
      "wakeup_date, wakeup_time FROM requests ORDER BY queued_at, id",
      "request", [](const Statement& s) {
        // The line stands at the time of queuing but shows the state of now. Id 12, code C, failed
        // with result R after 2 repeats reads "#12 code C: failed R, 2 repeats"; NULL fields leave
        // no trace.
        std::string text = "#" + std::to_string(s.Int(2)) + " code " + s.Text(3);
        if (!s.IsNull(7)) text += " class " + s.Text(7);
        if (!s.IsNull(9)) text += " at " + s.Text(9);
        if (!s.IsNull(8)) text += " on " + s.Text(8);
        text += ": " + s.Text(4);
        if (!s.IsNull(5)) text += " " + s.Text(5);
        if (s.Int(6) > 0) text += ", " + std::to_string(s.Int(6)) + " repeats";
        return text;
      });
  // Each source must have its first row loaded before the merge; one with an empty table simply
  // has no head and takes no part.
  for (TimelineSource& source : sources)
    source.Advance();
  for (;;) {
    TimelineSource* next = nullptr;
    for (TimelineSource& source : sources) {
      // The times have a fixed width with the year first, so comparing them as text compares them
      // as times. The strict "<" keeps the earlier source at a tie: a wake-up and an alarm of the
      // same second come out in that order.
      if (source.head && (next == nullptr || source.head->receivedAt < next->head->receivedAt))
        next = &source;
    }
    if (next == nullptr) return;
    // The callback runs while the queries are open: a slow one keeps their read snapshot, and with
    // it the WAL's old frames, in use.
    each(*next->head);
    next->Advance();
  }
}

std::vector<TimelineEntry> Store::Timeline() {
  std::vector<TimelineEntry> entries;
  // Holds the whole history in memory; ForEachTimelineEntry is the way for a large database.
  ForEachTimelineEntry([&](const TimelineEntry& e) { entries.push_back(e); });
  return entries;
}

std::vector<std::pair<std::optional<std::string>, std::string>> Store::LogLines(int limit) {
  // The inner SELECT picks the newest lines, the outer one puts them back in writing order: of ids
  // 1 to 10 with limit 3, it gives 8, 9, 10.
  Statement select(db_,
                   "SELECT at, text FROM (SELECT id, at, text FROM operator_log ORDER BY id DESC "
                   "LIMIT ?) ORDER BY id");
  select.Bind(1, std::int64_t{limit});
  std::vector<std::pair<std::optional<std::string>, std::string>> lines;
  while (select.Step())
    lines.emplace_back(select.OptionalText(0), select.Text(1));
  return lines;
}

std::optional<std::uint64_t> Store::FreeSpace() const {
  const std::filesystem::path file(path_);
  // The directory is asked, not the file, so the file need not exist yet. A bare name, ":memory:"
  // included, has no parent and gives the current directory.
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
  // f_bavail is what an ordinary user may still take, without the blocks reserved for root,
  // counted in units of f_frsize: 1000 blocks of 4096 bytes give 4,096,000. The cast comes first
  // so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// A few rows' worth, with every column and index entry a record has: a probe
// that passes with room for one small row only would let the link start again
// just to meet the full disk at its first record.
void Store::ProbeWrite() {
  constexpr int kRows = 8;
  Transaction tx(db_);
  Statement insert(db_,
                   "INSERT INTO call_records (received_at, call_date, start, duration_s, "
                   "extension, meter_pulses, called_number) VALUES ('9999-12-31T23:59:59', "
                   "'9999-12-31T00:00:00', '9999-12-31T23:59:59', 0, '000000', 0, "
                   "'00000000000000000000')");
  for (int i = 0; i < kRows; ++i)
    insert.Run();
  // The ids follow one another because the write lock is held: when the last is 108, the eight
  // rows are 101 to 108 and "id > 100" removes just those.
  Statement(db_, "DELETE FROM call_records WHERE id > ?").Bind(1, db_.LastInsertId() - kRows).Run();
  // Committed rather than rolled back: the pages may reach the WAL only at COMMIT, so a full disk
  // may show only here. No other connection sees the rows, as they come and go in one transaction.
  tx.Commit();
}

int Store::PruneLog(const std::string& before) {
  // Lines without a time stay, since NULL is not less than anything; a line exactly at `before`
  // stays too.
  Statement(db_, "DELETE FROM operator_log WHERE at < ?").Bind(1, before).Run();
  return db_.Changes();
}

namespace {

// A row as its columns by name (texts, integers, nulls), without id.
nlohmann::json RowObject(const Statement& s) {
  nlohmann::json row = nlohmann::json::object();
  for (int c = 0; c < s.ColumnCount(); ++c) {
    const std::string name = s.ColumnName(c);
    // The outbox entry carries the id as rowId, so it is not repeated among the columns.
    if (name == "id") continue;
    // The type is tested before a value is read, because reading may convert it. NULL becomes a
    // JSON null, so the key is there even without a value.
    if (s.IsNull(c)) {
      row[name] = nullptr;
    } else if (s.IsInteger(c)) {
      row[name] = s.Int(c);
    } else {
      row[name] = s.Text(c);
    }
  }
  return row;
}

// The SELECT of a forwarded table's row, by the table's index; names from the
// chain's declaration, never from the database.
const char* RowSql(std::size_t table) {
  // Built once, so the pointers stay good for Prepared; the index must be below the size of
  // kForwardedTables.
  static const auto texts = [] {
    std::array<std::string, kForwardedTables.size()> sql;
    for (std::size_t i = 0; i < sql.size(); ++i)
      sql[i] = RowSelect(kForwardedTables[i]);
    return sql;
  }();
  return texts[table].c_str();
}

const char* ChargeSql() {
  static const std::string text = ChargeSelect();
  return text.c_str();
}

}  // namespace

std::vector<OutboxEntry> Store::ReadOutbox(Statement& select) {
  std::vector<OutboxEntry> entries;
  while (select.Step()) {
    OutboxEntry e;
    e.seq = select.Int(0);
    e.table = select.Text(1);
    e.rowId = select.Int(2);
    e.committedAt = select.Text(3);
    e.publishedAt = select.OptionalText(4);
    entries.push_back(std::move(e));
  }
  // The entries are collected and the SELECT finished before the rows are looked up, so the shared
  // statement is free again even if a lookup throws.
  select.Reset();
  for (OutboxEntry& e : entries) {
    const auto known = std::find_if(kForwardedTables.begin(), kForwardedTables.end(),
                                    [&](const ForwardedTable& t) { return t.name == e.table; });
    if (known == kForwardedTables.end()) continue;  // row stays null: not ours to read
    Statement& row = Prepared(RowSql(static_cast<std::size_t>(known - kForwardedTables.begin())));
    row.Bind(1, e.rowId);
    // The row is read as it stands now, not as it was when the entry was made: copies counted
    // since then show. A row that is gone leaves e.row null, and the entry is returned all the
    // same.
    if (row.Step()) e.row = RowObject(row);
    row.Reset();
    if (!known->charge || e.row.is_null()) continue;
    Statement& charge = Prepared(ChargeSql());
    charge.Bind(1, e.rowId);
    // A call without a charge gets an explicit null, so the reader can tell "no charge" from a
    // table that has none by nature.
    e.row["charge"] = charge.Step() ? RowObject(charge) : nlohmann::json(nullptr);
    charge.Reset();
  }
  return entries;
}

std::vector<OutboxEntry> Store::OutboxAfter(std::int64_t seq, int limit) {
  // Pass the seq of the last entry received to get the next batch, 0 to begin; an empty result
  // means nothing lies beyond it.
  Statement& select = Prepared(
      "SELECT seq, tbl, row_id, committed_at, published_at FROM outbox WHERE seq > ? "
      "ORDER BY seq LIMIT ?");
  select.BindAll(seq, std::int64_t{limit});
  return ReadOutbox(select);
}

std::vector<OutboxEntry> Store::OutboxEntries(const std::vector<std::int64_t>& seqs) {
  std::vector<OutboxEntry> entries;
  Statement& select =
      Prepared("SELECT seq, tbl, row_id, committed_at, published_at FROM outbox WHERE seq = ?");
  for (const std::int64_t seq : seqs) {
    // One lookup per seq with the same statement, which ReadOutbox resets each time. A seq already
    // deleted gives nothing, and one listed twice comes back twice.
    select.Bind(1, seq);
    for (OutboxEntry& e : ReadOutbox(select))
      entries.push_back(std::move(e));
  }
  // The caller's list may be in another order; the entries leave in outbox order.
  std::sort(entries.begin(), entries.end(),
            [](const OutboxEntry& a, const OutboxEntry& b) { return a.seq < b.seq; });
  return entries;
}

void Store::MarkPublished(const std::vector<std::int64_t>& seqs, const std::string& at) {
  if (seqs.empty()) return;
  Transaction tx(db_);
  // Publishing only stamps the entry; it stays until a confirmation deletes it. Publishing again
  // replaces the time.
  Statement& mark = Prepared("UPDATE outbox SET published_at = ? WHERE seq = ?");
  for (const std::int64_t seq : seqs)
    mark.BindAll(at, seq).Run();
  tx.Commit();
}

int Store::DeleteConfirmed(const std::vector<std::pair<std::string, std::int64_t>>& tableAndRow) {
  if (tableAndRow.empty()) return 0;
  Transaction tx(db_);
  // Deletes whatever entries the row has, whatever their seq; DeleteConfirmedUpTo spares the newer
  // ones.
  Statement& erase = Prepared("DELETE FROM outbox WHERE tbl = ? AND row_id = ?");
  int deleted = 0;
  for (const auto& [table, rowId] : tableAndRow) {
    erase.BindAll(table, rowId).Run();
    // Read directly after each DELETE, as the next one overwrites it. A row without an entry adds
    // 0, so confirming twice does no harm.
    deleted += db_.Changes();
  }
  tx.Commit();
  return deleted;
}

int Store::DeleteConfirmedUpTo(const std::vector<ConfirmedEntry>& entries) {
  if (entries.empty()) return 0;
  Transaction tx(db_);
  // The bound on seq keeps an entry made after the one confirmed: with 5 and 9 for the same row
  // and 5 confirmed, 5 goes and 9 stays.
  Statement& erase = Prepared("DELETE FROM outbox WHERE tbl = ? AND row_id = ? AND seq <= ?");
  int deleted = 0;
  for (const ConfirmedEntry& e : entries) {
    erase.BindAll(e.table, e.rowId, e.seq).Run();
    deleted += db_.Changes();
  }
  tx.Commit();
  return deleted;
}

OutboxCounts Store::CountOutbox() {
  // Both numbers come from one statement and so from one state of the table: ten entries, four of
  // them stamped, give 10 and 6.
  Statement& count =
      Prepared("SELECT count(*), count(*) FILTER (WHERE published_at IS NULL) FROM outbox");
  OutboxCounts counts;
  if (count.Step()) counts = {count.Int(0), count.Int(1)};
  count.Reset();
  return counts;
}

bool Store::RefuseCentral(const std::string& centralId, const std::string& reason,
                          const CivilTime& now) {
  // Request_id is NULL because a refused command gets no row in requests. The conflict clause
  // repeats the condition of a partial index, without which SQLite would not match it.
  Prepared(
      "INSERT INTO command_results (request_id, central_id, state, result_code, at, reason) "
      "VALUES (NULL, ?, 'refused', NULL, ?, ?) "
      "ON CONFLICT (central_id) WHERE state = 'refused' DO NOTHING")
      .BindAll(centralId, IsoDateTime(now), reason)
      .Run();
  // DO NOTHING changes no row, so a command refused before gives false.
  return db_.Changes() == 1;
}

bool Store::CentralKnown(const std::string& centralId) {
  // Looks at the queued commands, whatever state they have reached; one that was refused is not
  // found here.
  Statement& find = Prepared("SELECT 1 FROM requests WHERE central_id = ?");
  find.Bind(1, centralId);
  const bool known = find.Step();
  find.Reset();
  return known;
}

std::int64_t Store::DataVersion() {
  // Changes when another connection commits, not for this one's own writes. Only values read
  // through the same Store can be compared.
  Statement& version = Prepared("PRAGMA data_version");
  const std::int64_t value = version.Step() ? version.Int(0) : 0;
  version.Reset();
  return value;
}

CentralQueued Store::QueueCentral(const NewRequest& request, const std::string& centralId,
                                  const CivilTime& now) {
  // The centre takes the forwarded row as "accepted": durable like the operator's.
  db_.Exec(kSyncFull);
  Transaction tx(db_);
  Statement(db_,
            "INSERT INTO requests (code, extension, class_value, wakeup_date, wakeup_time, "
            "queued_at, central_id) VALUES (?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (central_id) WHERE central_id IS NOT NULL DO NOTHING")
      .BindAll(request.code, request.extension, request.classValue, request.wakeupDate,
               request.wakeupTime, IsoDateTime(now), centralId)
      .Run();
  // Zero changes means that the central id is already in requests. The same command delivered
  // twice is therefore queued once, and the second time reported as a duplicate.
  const bool queued = db_.Changes() == 1;
  tx.Commit();
  db_.Exec(kSyncNormal);
  // A duplicate added nothing, so what is known about an empty queue still holds.
  if (queued) queueEmptyAt_.reset();
  return queued ? CentralQueued::kNew : CentralQueued::kDuplicate;
}

std::string Store::DatabaseId() {
  Statement& select = Prepared("SELECT database_id FROM site_database WHERE id = 1");
  // An empty text stands for a missing row.
  const std::string id = select.Step() ? select.Text(0) : std::string();
  select.Reset();
  return id;
}

void Store::KeepOutbox(bool keep) {
  // The triggers and the entries for the stored rows appear together: no other process can write a
  // row in between that would get no entry, and a failure leaves the outbox as it was.
  Transaction tx(db_);
  host::KeepOutbox(db_, keep);
  tx.Commit();
}

void Store::SaveForwardState(const ForwardState& state) {
  // Fixed to id 1, so each save replaces the last and LoadForwardState can read without a
  // condition.
  Prepared(
      "INSERT INTO forward_state (id, site, broker, connected, hub_online, at, trouble) "
      "VALUES (1, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET site = excluded.site, "
      "broker = excluded.broker, connected = excluded.connected, "
      "hub_online = excluded.hub_online, at = excluded.at, trouble = excluded.trouble")
      .BindAll(state.site, state.broker, std::int64_t{state.connected ? 1 : 0},
               std::int64_t{state.hubOnline ? 1 : 0}, state.at, state.trouble)
      .Run();
}

std::optional<ForwardState> Store::LoadForwardState() {
  Statement select(db_,
                   "SELECT site, broker, connected, hub_online, at, trouble FROM forward_state");
  // No row until the first save: nullopt says that no forwarding state was stored.
  if (!select.Step()) return std::nullopt;
  return ForwardState{select.Text(0),     select.Text(1), select.Int(2) != 0,
                      select.Int(3) != 0, select.Text(4), select.OptionalText(5)};
}

Counts Store::CountRows() {
  // One SELECT, so the numbers belong to one state of the database even while the link writes.
  // total() gives 0 for an empty table where sum() gives NULL, which would make the whole addition
  // NULL. Rows with copies 1, 1 and 3 add 2. Events are left out, so an alarm sent again counts
  // once, not once more for its event.
  Statement select(db_,
                   "SELECT (SELECT count(*) FROM call_records), (SELECT count(*) FROM wakeups), "
                   "(SELECT count(*) FROM room_status), (SELECT count(*) FROM alarm_acks), "
                   "(SELECT count(*) FROM alarms), (SELECT count(*) FROM class_reports), "
                   "(SELECT count(*) FROM events), (SELECT count(*) FROM link_states), "
                   "(SELECT count(*) FROM operator_log), "
                   "(SELECT count(*) FROM requests WHERE state = 'pending'), "
                   "(SELECT count(*) FROM requests WHERE state = 'sent'), "
                   "(SELECT count(*) FROM requests WHERE state = 'done'), "
                   "(SELECT count(*) FROM requests WHERE state = 'failed'), "
                   "(SELECT count(*) FROM requests WHERE state = 'unconfirmed'), "
                   "(SELECT total(copies - 1) FROM call_records) + "
                   "(SELECT total(copies - 1) FROM wakeups) + "
                   "(SELECT total(copies - 1) FROM room_status) + "
                   "(SELECT total(copies - 1) FROM alarm_acks) + "
                   "(SELECT total(copies - 1) FROM alarms) + "
                   "(SELECT total(copies - 1) FROM class_reports)");
  Counts c;
  if (select.Step()) {
    // In the order of the SELECT's fifteen columns: a count added to one must be added at the same
    // place in the other.
    std::int64_t* fields[] = {&c.calls,    &c.wakeups,      &c.roomStatus, &c.alarmAcks,
                              &c.alarms,   &c.classReports, &c.events,     &c.linkStates,
                              &c.logLines, &c.pending,      &c.sent,       &c.done,
                              &c.failed,   &c.unconfirmed,  &c.copies};
    int column = 0;
    for (std::int64_t* field : fields)
      *field = select.Int(column++);
  }
  return c;
}

}  // namespace pbx::host
