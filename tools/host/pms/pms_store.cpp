// SPDX-License-Identifier: Apache-2.0
#include "host/pms/pms_store.h"

#include <array>
#include <string_view>
#include <utility>

namespace pbx::host {
namespace {

using pms::GuestStay;
using pms::Posting;
using pms::PostingState;
using pms::Wakeup;
using pms::WakeupState;

constexpr std::uint32_t kLastPostingNumber = 99999999;

constexpr std::array<std::pair<WakeupState, std::string_view>, 4> kWakeupStates = {{
    {WakeupState::kWaiting, "waiting"},
    {WakeupState::kSetting, "setting"},
    {WakeupState::kSet, "set"},
    {WakeupState::kClearing, "clearing"},
}};
constexpr std::array<PostingState, 5> kPostingStates = {
    PostingState::kQueued, PostingState::kSent, PostingState::kPosted, PostingState::kRefused,
    PostingState::kHeld};

std::string_view WakeupStateName(WakeupState state) {
  for (const auto& [value, name] : kWakeupStates)
    if (value == state) return name;
  return "waiting";
}

WakeupState WakeupStateOf(std::string_view name) {
  for (const auto& [value, text] : kWakeupStates)
    if (text == name) return value;
  return WakeupState::kWaiting;
}

PostingState PostingStateOf(std::string_view name) {
  for (const PostingState state : kPostingStates)
    if (pms::Name(state) == name) return state;
  return PostingState::kQueued;
}

pms::DateTime DateTimeOf(const std::string& iso) {
  return pms::ParseIso(iso).value_or(pms::DateTime{});
}

constexpr const char* kGuestColumns =
    "SELECT room, reservation, name, language, since FROM pms_guests";

GuestStay GuestOf(const Statement& row) {
  return {row.Text(0), row.Text(1), row.Text(2), row.Text(3), DateTimeOf(row.Text(4))};
}

constexpr const char* kWakeupColumns =
    "SELECT id, room, at, date, time, state, command, answered, clearing, clear_date, clear_time "
    "FROM pms_wakeups ORDER BY id";

Wakeup WakeupOf(const Statement& row) {
  Wakeup w;
  w.id = row.Int(0);
  w.room = row.Text(1);
  w.at = DateTimeOf(row.Text(2));
  w.date = row.Text(3);
  w.time = row.Text(4);
  w.state = WakeupStateOf(row.Text(5));
  w.command = row.Int(6);
  w.answered = row.Int(7) != 0;
  w.clearing = row.Int(8) != 0;
  w.clearDate = row.Text(9);
  w.clearTime = row.Text(10);
  return w;
}

constexpr const char* kPostingColumns =
    "SELECT id, room, reservation, at, duration_s, dialled, pulses, amount, article, quantity, "
    "state, number, answer, answer_text, tries FROM pms_postings";

Posting PostingOf(const Statement& row) {
  Posting p;
  p.id = row.Int(0);
  p.room = row.Text(1);
  p.reservation = row.Text(2);
  p.when = DateTimeOf(row.Text(3));
  p.durationSeconds = row.Int(4);
  p.dialled = row.Text(5);
  p.pulses = row.Int(6);
  p.amount = row.OptionalInt(7);
  p.article = row.Text(8);
  p.quantity = static_cast<int>(row.Int(9));
  p.state = PostingStateOf(row.Text(10));
  p.number = static_cast<std::uint32_t>(row.Int(11));
  p.answer = row.Text(12);
  p.answerText = row.Text(13);
  p.tries = static_cast<int>(row.Int(14));
  return p;
}

// Binds a posting's columns from room to tries (2 ... 15), the id left to the caller.
void BindPosting(Statement& s, const Posting& p) {
  s.BindAll(p.room, p.reservation, pms::IsoText(p.when), p.durationSeconds, p.dialled, p.pulses,
            p.amount, p.article, std::int64_t{p.quantity}, std::string(pms::Name(p.state)),
            std::int64_t{p.number}, p.answer, p.answerText, std::int64_t{p.tries});
}

void BindWakeup(Statement& s, const Wakeup& w) {
  s.BindAll(w.room, pms::IsoText(w.at), w.date, w.time, std::string(WakeupStateName(w.state)),
            w.command, std::int64_t{w.answered}, std::int64_t{w.clearing}, w.clearDate,
            w.clearTime);
}

// Every row a select yields, each read by `of`.
template <typename Row>
std::vector<Row> ReadAll(Database& db, const std::string& sql, Row (*of)(const Statement&)) {
  Statement all(db, sql.c_str());
  std::vector<Row> rows;
  while (all.Step())
    rows.push_back(of(all));
  return rows;
}

}  // namespace

std::optional<GuestStay> SqlitePmsStore::Guest(const std::string& room) {
  Statement find(db_, (std::string(kGuestColumns) + " WHERE room = ?").c_str());
  find.Bind(1, room);
  if (!find.Step()) return std::nullopt;
  return GuestOf(find);
}

std::vector<GuestStay> SqlitePmsStore::Guests() {
  return ReadAll(db_, std::string(kGuestColumns) + " ORDER BY room", GuestOf);
}

void SqlitePmsStore::PutGuest(const GuestStay& stay) {
  Statement put(db_,
                "INSERT INTO pms_guests (room, reservation, name, language, since) "
                "VALUES (?, ?, ?, ?, ?) ON CONFLICT (room) DO UPDATE SET "
                "reservation = excluded.reservation, name = excluded.name, "
                "language = excluded.language, since = excluded.since");
  put.BindAll(stay.room, stay.reservation, stay.name, stay.language, pms::IsoText(stay.since))
      .Run();
}

void SqlitePmsStore::RemoveGuest(const std::string& room) {
  Statement(db_, "DELETE FROM pms_guests WHERE room = ?").BindAll(room).Run();
}

std::vector<Wakeup> SqlitePmsStore::Wakeups() {
  return ReadAll(db_, kWakeupColumns, WakeupOf);
}

std::int64_t SqlitePmsStore::AddWakeup(const Wakeup& wakeup) {
  Statement add(db_,
                "INSERT INTO pms_wakeups (room, at, date, time, state, command, answered, "
                "clearing, clear_date, clear_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  BindWakeup(add, wakeup);
  add.Run();
  return db_.LastInsertId();
}

void SqlitePmsStore::UpdateWakeup(const Wakeup& wakeup) {
  Statement update(db_,
                   "UPDATE pms_wakeups SET room = ?, at = ?, date = ?, time = ?, state = ?, "
                   "command = ?, answered = ?, clearing = ?, clear_date = ?, clear_time = ? "
                   "WHERE id = ?");
  BindWakeup(update, wakeup);
  update.Bind(11, wakeup.id).Run();
}

void SqlitePmsStore::RemoveWakeup(std::int64_t id) {
  Statement(db_, "DELETE FROM pms_wakeups WHERE id = ?").BindAll(id).Run();
}

std::uint32_t SqlitePmsStore::TakePostingNumber() {
  Transaction tx(db_);
  Statement(db_,
            "UPDATE pms_counter SET last = CASE WHEN last >= ? THEN 1 ELSE last + 1 END "
            "WHERE id = 1")
      .BindAll(std::int64_t{kLastPostingNumber})
      .Run();
  Statement last(db_, "SELECT last FROM pms_counter WHERE id = 1");
  if (!last.Step()) throw SqliteError("the posting counter is missing");
  const auto number = static_cast<std::uint32_t>(last.Int(0));
  tx.Commit();
  return number;
}

std::int64_t SqlitePmsStore::AddPosting(const Posting& posting) {
  Statement add(db_,
                "INSERT INTO pms_postings (room, reservation, at, duration_s, dialled, pulses, "
                "amount, article, quantity, state, number, answer, answer_text, tries, source) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  BindPosting(add, posting);
  add.Bind(15, source_).Run();
  return db_.LastInsertId();
}

void SqlitePmsStore::UpdatePosting(const Posting& posting) {
  Statement update(db_,
                   "UPDATE pms_postings SET room = ?, reservation = ?, at = ?, duration_s = ?, "
                   "dialled = ?, pulses = ?, amount = ?, article = ?, quantity = ?, state = ?, "
                   "number = ?, answer = ?, answer_text = ?, tries = ? WHERE id = ?");
  BindPosting(update, posting);
  update.Bind(15, posting.id).Run();
}

std::optional<Posting> SqlitePmsStore::NextPosting() {
  Statement next(
      db_, (std::string(kPostingColumns) + " WHERE state IN ('queued', 'sent') ORDER BY id LIMIT 1")
               .c_str());
  if (!next.Step()) return std::nullopt;
  return PostingOf(next);
}

std::vector<Posting> SqlitePmsStore::Postings() {
  return ReadAll(db_, std::string(kPostingColumns) + " ORDER BY id", PostingOf);
}

std::int64_t SqlitePmsStore::AddOutbound(const pms::Record& record) {
  Statement(db_, "INSERT INTO pms_outbound (record) VALUES (?)").BindAll(pms::Encode(record)).Run();
  return db_.LastInsertId();
}

std::vector<std::pair<std::int64_t, pms::Record>> SqlitePmsStore::Outbound() {
  Statement all(db_, "SELECT id, record FROM pms_outbound ORDER BY id");
  std::vector<std::pair<std::int64_t, pms::Record>> records;
  while (all.Step()) {
    // Written by Encode: a row that no longer reads is dropped rather than sent.
    if (const pms::Parsed parsed = pms::Parse(all.Text(1)); parsed.record)
      records.emplace_back(all.Int(0), *parsed.record);
  }
  return records;
}

void SqlitePmsStore::RemoveOutbound(std::int64_t id) {
  Statement(db_, "DELETE FROM pms_outbound WHERE id = ?").BindAll(id).Run();
}

bool SqlitePmsStore::HasPostingFrom(const std::string& source) {
  Statement find(db_, "SELECT 1 FROM pms_postings WHERE source = ?");
  find.Bind(1, source);
  return find.Step();
}

bool SqlitePmsStore::SwapDone() {
  Statement done(db_, "SELECT swap_done FROM pms_meta WHERE id = 1");
  return done.Step() && done.Int(0) != 0;
}

void SqlitePmsStore::SetSwapDone() {
  Statement(db_, "UPDATE pms_meta SET swap_done = 1 WHERE id = 1").Run();
}

std::vector<RoomGuest> RoomGuests(Database& db) {
  Statement all(db, "SELECT room, since, name, language FROM pms_guests ORDER BY room");
  std::vector<RoomGuest> rooms;
  while (all.Step())
    rooms.push_back({all.Text(0), all.Text(1), all.Text(2), all.Text(3)});
  return rooms;
}

PostingCounts CountPostings(Database& db) {
  Statement count(db, "SELECT state, count(*) FROM pms_postings GROUP BY state");
  PostingCounts counts;
  while (count.Step()) {
    const std::string state = count.Text(0);
    const std::int64_t n = count.Int(1);
    if (state == "queued") counts.queued = n;
    if (state == "sent") counts.sent = n;
    if (state == "posted") counts.posted = n;
    if (state == "refused") counts.refused = n;
    if (state == "held") counts.held = n;
  }
  return counts;
}

int ForgetNames(Database& db, const std::string& before) {
  Statement forget(db,
                   "UPDATE pms_guests SET name = '', language = '' "
                   "WHERE since < ? AND (name <> '' OR language <> '')");
  forget.BindAll(before).Run();
  return db.Changes();
}

}  // namespace pbx::host
