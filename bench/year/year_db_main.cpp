// SPDX-License-Identifier: Apache-2.0
// A year of a hotel's rows in a pbxhost database, for the benchmarks that must
// show a figure does not grow with the database (the status, the front desk's
// queries, the idle link). The schema is pbxhost's own (the store makes it); the
// rows are written in large transactions, as no link could, so that a year takes
// a minute, not a year of fsyncs.
//
//   pbx_bench_year_db --db FILE [--rooms 300] [--days 365] [--calls-per-day 5500]
//                     [--log-days 30] [--forwarding on|off]
//
// Per day and room the traffic is a hotel's: calls spread over the day (internal,
// local, mobile and international numbers), a room status report or two (maids,
// the minibar), a wake-up now and then with its command and confirmation, and an
// alarm with its acknowledgement once a month per room. The operator log keeps
// the last --log-days days (three lines a record, as the link writes them). With
// --forwarding on, every row has an outbox entry too (a site whose centre has
// been away), else none (a site that does not forward).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "host/store/store.h"

namespace {

using pbx::host::AddDays;
using pbx::host::CivilTime;
using pbx::host::IsoDate;
using pbx::host::IsoDateTime;
using pbx::host::Statement;
using pbx::host::Store;
using pbx::host::Transaction;

struct Options {
  std::string db;
  int rooms = 300;
  int days = 365;
  int callsPerDay = 5500;
  int logDays = 30;
  bool forwarding = false;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--db") {
      o.db = value;
    } else if (name == "--rooms") {
      o.rooms = std::atoi(value);
    } else if (name == "--days") {
      o.days = std::atoi(value);
    } else if (name == "--calls-per-day") {
      o.callsPerDay = std::atoi(value);
    } else if (name == "--log-days") {
      o.logDays = std::atoi(value);
    } else if (name == "--forwarding") {
      o.forwarding = std::string(value) == "on";
    } else {
      return false;
    }
  }
  return !o.db.empty() && o.rooms > 0 && o.days > 0;
}

std::string Extension(int room) {
  // Floors of 30 rooms from 101: 101-130, 201-230, ...
  return std::to_string((room / 30 + 1) * 100 + room % 30 + 1);
}

CivilTime At(const CivilTime& day, int seconds) {
  CivilTime t = day;
  t.hour = seconds / 3600;
  t.minute = seconds / 60 % 60;
  t.second = seconds % 60;
  return t;
}

class YearWriter {
 public:
  YearWriter(Store& store, const Options& options) : db_(store.db()), o_(options) {}

  void Day(const CivilTime& day, bool logged) {
    Transaction tx(db_);
    std::uniform_int_distribution<int> second(6 * 3600, 23 * 3600 + 59 * 60);
    std::uniform_int_distribution<int> room(0, o_.rooms - 1);
    for (int i = 0; i < o_.callsPerDay; ++i)
      Call(At(day, second(random_)), Extension(room(random_)), logged);
    for (int r = 0; r < o_.rooms; ++r) {
      const std::string extension = Extension(r);
      RoomStatus(At(day, 10 * 3600 + r * 37 % 7200), extension, "001",
                 "00" + std::to_string(r % 9 + 1));
      if (r % 3 == 0) RoomStatus(At(day, 15 * 3600 + r * 11), extension, "010", "000");
      if (r % 10 == static_cast<int>(day.day % 10)) Wakeup(day, extension);
      if (r % 30 == static_cast<int>(day.day % 30)) Alarm(At(day, 3 * 3600 + r * 7), extension);
    }
    tx.Commit();
  }

 private:
  Statement& Prepared(const char* sql) {
    std::unique_ptr<Statement>& statement = prepared_[sql];
    if (!statement) statement = std::make_unique<Statement>(db_, sql);
    return *statement;
  }

  void Log(const CivilTime& at, const std::string& text) {
    static const char* kSql = "INSERT INTO operator_log (at, text) VALUES (?, ?)";
    Prepared(kSql).BindAll(IsoDateTime(at), text).Run();
  }

  void Call(const CivilTime& at, const std::string& extension, bool logged) {
    static const char* const kPrefixes[] = {"2", "01", "098", "0038514", "0049"};
    std::uniform_int_distribution<int> pick(0, 4);
    std::uniform_int_distribution<int> digits(100000, 9999999);
    std::uniform_int_distribution<int> seconds(5, 900);
    const std::string number = kPrefixes[pick(random_)] + std::to_string(digits(random_));
    const int duration = seconds(random_);
    CivilTime date = at;
    date.hour = date.minute = date.second = 0;
    Prepared(
        "INSERT INTO call_records (received_at, call_date, start, duration_s, extension, "
        "meter_pulses, called_number) VALUES (?, ?, ?, ?, ?, ?, ?)")
        .BindAll(IsoDateTime(at), IsoDateTime(date), IsoDateTime(at), std::int64_t{duration},
                 extension, std::int64_t{duration / 60 + 1}, number)
        .Run();
    if (!logged) return;
    Log(at, "Primljeno je - Razgovor sa broja " + extension + " prema " + number);
    Log(at, "Poslan je ACK");
  }

  void RoomStatus(const CivilTime& at, const std::string& extension, const std::string& s1,
                  const std::string& s2) {
    Prepared(
        "INSERT INTO room_status (received_at, kind, at, at2, extension, status1, status2) "
        "VALUES (?, '21', ?, ?, ?, ?, ?)")
        .BindAll(IsoDateTime(at), IsoDateTime(at), IsoDateTime(at), extension, s1, s2)
        .Run();
  }

  void Wakeup(const CivilTime& day, const std::string& extension) {
    const CivilTime queued = At(day, 21 * 3600);
    const CivilTime next = AddDays(day, 1);
    Prepared(
        "INSERT INTO requests (code, extension, wakeup_date, wakeup_time, state, queued_at, "
        "sent_at, finished_at) VALUES ('64', ?, ?, '06:30', 'done', ?, ?, ?)")
        .BindAll(extension, IsoDate(next), IsoDateTime(queued), IsoDateTime(queued),
                 IsoDateTime(queued))
        .Run();
    Prepared(
        "INSERT INTO wakeups (received_at, kind, first_time, second_time, extension, "
        "third_time, event_code) VALUES (?, '14', ?, ?, ?, ?, '')")
        .BindAll(IsoDateTime(queued), IsoDateTime(queued), IsoDate(next) + "T00:00:00", extension,
                 IsoDate(next) + "T00:00:00")
        .Run();
    const CivilTime rang = At(next, 6 * 3600 + 30 * 60);
    Prepared(
        "INSERT INTO wakeups (received_at, kind, first_time, second_time, extension, "
        "third_time, event_code) VALUES (?, '28', ?, ?, ?, ?, 'B3')")
        .BindAll(IsoDateTime(rang), IsoDateTime(rang), IsoDateTime(rang), extension,
                 IsoDateTime(rang))
        .Run();
  }

  void Alarm(const CivilTime& at, const std::string& extension) {
    Prepared(
        "INSERT INTO alarms (received_at, kind, now, at, extension, event_code) "
        "VALUES (?, '22', ?, ?, ?, 'A1')")
        .BindAll(IsoDateTime(at), IsoDateTime(at), IsoDateTime(at), extension)
        .Run();
    Prepared(
        "INSERT INTO events (received_at, source, extension, at, event_code) "
        "VALUES (?, 'alarm', ?, ?, 'A1')")
        .BindAll(IsoDateTime(at), extension, IsoDateTime(at))
        .Run();
    const CivilTime acked = At(at, at.hour * 3600 + at.minute * 60 + 600);
    Prepared(
        "INSERT INTO alarm_acks (received_at, kind, at, at2, extension) "
        "VALUES (?, '23', ?, ?, ?)")
        .BindAll(IsoDateTime(acked), IsoDateTime(acked), IsoDateTime(acked), extension)
        .Run();
  }

  pbx::host::Database& db_;
  const Options& o_;
  std::mt19937 random_{20261225};
  std::map<const char*, std::unique_ptr<Statement>> prepared_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: pbx_bench_year_db --db FILE [--rooms 300] [--days 365] "
                 "[--calls-per-day 5500] [--log-days 30] [--forwarding on|off]\n");
    return 64;
  }
  Store store(options.db);
  store.KeepOutbox(options.forwarding);
  store.db().Exec("PRAGMA synchronous = OFF");
  const CivilTime first{2026, 1, 1, 0, 0, 0};
  YearWriter writer(store, options);
  for (int d = 0; d < options.days; ++d)
    writer.Day(AddDays(first, d), d >= options.days - options.logDays);
  const pbx::host::Counts c = store.CountRows();
  std::printf("%s: %lld calls, %lld room status, %lld wake-ups, %lld alarms, %lld log lines\n",
              options.db.c_str(), static_cast<long long>(c.calls),
              static_cast<long long>(c.roomStatus), static_cast<long long>(c.wakeups),
              static_cast<long long>(c.alarms), static_cast<long long>(c.logLines));
  return 0;
}
