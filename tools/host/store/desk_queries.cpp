// SPDX-License-Identifier: Apache-2.0
// The front desk's queries. Each is read from an index (a room's rows by its
// extension, the rooms from extensions_seen), never by a scan of a table that
// grows with the year, and each is prepared once per connection.
#include <string>

#include "host/store/record_kinds.h"
#include "host/store/store.h"
#include "pbxdriver/pbxdriver.h"

namespace pbx::host {

namespace {

// Per room: the ids of its last reports and its open business, then those rows.
// ?1 now, ?2 one extension or NULL; the codes by name: ?3 and ?4 a wake-up set and
// cancelled, ?5 and ?6 its results, ?7 a close, ?8 a class (which opens again), ?9
// a meter cleared.
constexpr const char* kRoomsSql = R"sql(
WITH r AS (
  SELECT e.extension,
    (SELECT id FROM room_status s WHERE s.extension = e.extension
       ORDER BY received_at DESC, id DESC LIMIT 1) AS status_id,
    (SELECT id FROM class_reports c WHERE c.extension = e.extension
       ORDER BY received_at DESC, id DESC LIMIT 1) AS class_id,
    (SELECT count(*) FROM events v WHERE v.extension = e.extension AND v.source = 'alarm'
       AND v.received_at > max(
         coalesce((SELECT max(k.received_at) FROM alarm_acks k WHERE k.extension = e.extension),
                  ''),
         coalesce((SELECT max(d.acked_at) FROM desk_alarm_acks d WHERE d.extension = e.extension),
                  ''))) AS open_alarms,
    (SELECT q.id FROM requests q WHERE q.extension = e.extension AND q.code = ?3
       AND q.wakeup_date >= substr(?1, 1, 10)
       AND q.state != 'failed' AND q.wakeup_date || 'T' || q.wakeup_time >= ?1
       AND NOT EXISTS (SELECT 1 FROM requests c WHERE c.extension = q.extension
                       AND c.code = ?4 AND c.wakeup_date = q.wakeup_date AND c.id > q.id)
       ORDER BY q.wakeup_date, q.wakeup_time LIMIT 1) AS wakeup_id,
    (SELECT id FROM wakeups w WHERE w.extension = e.extension AND w.kind IN (?5, ?6)
       ORDER BY received_at DESC, id DESC LIMIT 1) AS result_id,
    (SELECT q.finished_at FROM requests q WHERE q.extension = e.extension AND q.code = ?7
       AND q.state = 'done'
       AND NOT EXISTS (SELECT 1 FROM requests c WHERE c.extension = q.extension
                       AND c.code = ?8 AND c.state = 'done' AND c.id > q.id)
       ORDER BY q.id DESC LIMIT 1) AS closed_at,
    (SELECT max(q.finished_at) FROM requests q WHERE q.extension = e.extension
       AND q.code = ?9 AND q.state = 'done') AS meter_at
  FROM extensions_seen e WHERE ?2 IS NULL OR e.extension = ?2)
SELECT r.extension, s.status1, s.status2, s.received_at, c.class_text, r.open_alarms,
  q.id, q.wakeup_date, q.wakeup_time, q.state, w.kind, w.received_at, r.closed_at, r.meter_at
FROM r LEFT JOIN room_status s ON s.id = r.status_id
  LEFT JOIN class_reports c ON c.id = r.class_id
  LEFT JOIN requests q ON q.id = r.wakeup_id
  LEFT JOIN wakeups w ON w.id = r.result_id
ORDER BY length(r.extension), r.extension
)sql";

}  // namespace

// Gives one DeskRoom for each row of extensions_seen, or at most one when extension is given; an
// extension never seen gives an empty vector. Shorter extensions sort first, so 99 comes before
// 100. now is compared as text with the stored stamps, so it must have their ISO form.
std::vector<DeskRoom> Store::DeskRooms(const std::string& now,
                                       const std::optional<std::string>& extension) {
  Statement& select = Prepared(kRoomsSql);
  select.Reset();
  // The values go by position to ?1 to ?9 of kRoomsSql. Nearly all are texts, so two of them
  // swapped would still compile and only show as wrong rooms.
  select.BindAll(now, extension, std::string_view(PBX_REQUEST_SET_WAKEUP),
                 std::string_view(PBX_REQUEST_CANCEL_WAKEUP), record_kind::kWakeupAnswered,
                 record_kind::kWakeupNotAnswered, std::string_view(PBX_REQUEST_CLOSE_PHONE),
                 std::string_view(PBX_REQUEST_SET_CLASS),
                 std::string_view(PBX_REQUEST_CLEAR_METER));
  std::vector<DeskRoom> rooms;
  while (select.Step()) {
    DeskRoom room;
    room.extension = select.Text(0);
    // The joins are left joins: a room with no status or class report still has its row, with
    // nulls here.
    room.status1 = select.OptionalText(1);
    room.status2 = select.OptionalText(2);
    room.statusAt = select.OptionalText(3);
    room.classText = select.OptionalText(4);
    // Counts alarm events received strictly after the later of the exchange's last acknowledgement
    // and the desk's. With neither, both fall back to '' and every alarm event of the room counts.
    room.openAlarms = select.Int(5);
    // Null when no wake-up lies ahead, and the next three columns are then null with it. With now
    // at 07:00, one set for 06:30 the same day is past and is passed over for the next.
    room.wakeupId = select.OptionalInt(6);
    room.wakeupDate = select.Text(7);
    room.wakeupTime = select.Text(8);
    room.wakeupState = select.Text(9);
    room.lastWakeupKind = select.OptionalText(10);
    room.lastWakeupAt = select.OptionalText(11);
    // A close holds until a class request with a higher id is done: close 12 then class 15 gives
    // null, and a later close 18 sets it again.
    room.closedAt = select.OptionalText(12);
    room.meterClearedAt = select.OptionalText(13);
    rooms.push_back(std::move(room));
  }
  // The prepared statement outlives this call, so it is left ready for the next one.
  select.Reset();
  return rooms;
}

// Changes no event: the new row's acked_at moves the stamp that DeskRooms counts open alarms from.
// It must therefore have the form of events.received_at, as the two are compared as text.
std::int64_t Store::AcknowledgeAlarms(const std::string& extension, const std::string& user,
                                      const std::string& at) {
  Prepared("INSERT INTO desk_alarm_acks (extension, acked_by, acked_at) VALUES (?, ?, ?)")
      .BindAll(extension, user, at)
      .Run();
  // The outbox trigger on this table inserts a row too, but SQLite restores the last insert id
  // when a trigger ends, so this is the acknowledgement's id.
  return db_.LastInsertId();
}

QueueCounts Store::DeskQueue() {
  Statement& select = Prepared("SELECT state, count(*) FROM requests GROUP BY state");
  QueueCounts counts;
  while (select.Step()) {
    const std::string state = select.Text(0);
    // These are the states the CHECK on requests allows. One added there needs a branch here, or
    // its rows are left out of the counts. A state with no rows gives no group, and its field
    // keeps its initial value.
    std::int64_t* field = state == "pending"       ? &counts.pending
                          : state == "sent"        ? &counts.sent
                          : state == "done"        ? &counts.done
                          : state == "failed"      ? &counts.failed
                          : state == "unconfirmed" ? &counts.unconfirmed
                                                   : nullptr;
    if (field != nullptr) *field = select.Int(1);
  }
  select.Reset();
  return counts;
}

namespace {

// Only the filters given: "?1 IS NULL OR" would keep the planner off the index.
std::string CallsSql(const CallFilter& filter, CallOrder order, bool limited) {
  // CallCursor::Next reads these columns by number, so the two change together.
  std::string sql =
      "SELECT c.id, c.received_at, c.call_date, c.start, c.duration_s, c.extension, "
      "c.meter_pulses, c.called_number, c.copies, ch.call_id, ch.amount_cents, ch.currency, "
      "ch.tariff_version, ch.rule FROM call_records c ";
  // A page by id of a span of time: the span from its index, then sorted (the
  // planner would walk every id, a year's, for a day's calls).
  if (order == CallOrder::kById && !filter.extension && (filter.since || filter.until))
    sql += "INDEXED BY call_records_by_start ";
  // WHERE 1 lets each filter below add itself with AND. Both bounds are inclusive and compared as
  // text: an until of 2024-05-31 leaves out a start of 2024-05-31T08:00:00, which sorts after it.
  sql += "LEFT JOIN call_charges ch ON ch.call_id = c.id WHERE 1";
  if (filter.since) sql += " AND c.start >= :since";
  if (filter.until) sql += " AND c.start <= :until";
  if (filter.extension) sql += " AND c.extension = :extension";
  if (filter.afterId) sql += " AND c.id > :after";
  // The id settles equal starts, so the order is the same on each run.
  sql += order == CallOrder::kByStart ? " ORDER BY c.start, c.id" : " ORDER BY c.id";
  if (limited) sql += " LIMIT :limit";
  return sql;
}

}  // namespace

// select_ is prepared from sql_'s text, so the class must declare sql_ before select_: members are
// initialised in the order of their declaration.
CallCursor::CallCursor(Database& db, const CallFilter& filter, CallOrder order,
                       std::optional<std::int64_t> limit)
    : sql_(CallsSql(filter, order, limit.has_value())), select_(db, sql_.c_str()) {
  // SQLite numbers named parameters as they first appear, so the binds follow the order of the
  // clauses in CallsSql. With only until and a limit given, until is 1 and the limit 2.
  int index = 0;
  for (const auto& text : {filter.since, filter.until, filter.extension}) {
    if (text) select_.Bind(++index, *text);
  }
  if (filter.afterId) select_.Bind(++index, *filter.afterId);
  if (limit) select_.Bind(++index, *limit);
}

// Overwrites c with the next row; at the end it returns false and leaves c as it was.
bool CallCursor::Next(StoredCall& c) {
  if (!select_.Step()) return false;
  c.id = select_.Int(0);
  c.receivedAt = select_.Text(1);
  c.call.callDate = select_.OptionalText(2);
  c.call.start = select_.OptionalText(3);
  c.call.durationSeconds = select_.OptionalInt(4);
  c.call.extension = select_.Text(5);
  c.call.meterPulses = select_.Int(6);
  c.call.calledNumber = select_.Text(7);
  c.copies = select_.Int(8);
  // c may still hold the call before it, whose charge would otherwise pass to a call that has
  // none.
  c.charge.reset();
  // call_id is null only when the join found no charge. A charge without an amount is still set,
  // since its rule says why.
  if (select_.OptionalInt(9))
    c.charge =
        Charge{select_.OptionalInt(10), select_.Text(11), select_.Text(12), select_.Text(13)};
  return true;
}

// Holds one call at a time, however long the span. visit gets a reference to the same object each
// time, so it must copy what it wants to keep.
void Store::ForEachCall(const CallFilter& filter, CallOrder order,
                        std::optional<std::int64_t> limit,
                        const std::function<void(const StoredCall&)>& visit) {
  CallCursor cursor(db_, filter, order, limit);
  StoredCall c;
  while (cursor.Next(c))
    visit(c);
}

}  // namespace pbx::host
