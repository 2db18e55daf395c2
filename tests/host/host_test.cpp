// SPDX-License-Identifier: Apache-2.0
#include "host/link/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace pbx::host {
namespace {

// A port that plays back bytes and records what is written and which line level
// was set.
class FakePort final : public SerialPort {
 public:
  // Opening leaves input, written and levels as they are, so what a test queued or recorded before
  // a reopen is still there after it.
  common::Problem Open() override {
    open = true;
    return std::nullopt;
  }
  void Close() override { open = false; }
  bool IsOpen() const override { return open; }
  bool SetControlLine(bool on) override {
    levels.push_back(on);
    return true;
  }
  // An empty queue answers kReadTimedOut at once instead of waiting, which is how the tests stand
  // in for an idle line. The open flag is not looked at, so a closed port still plays its bytes
  // back, and a refusal to read has to come from the host.
  int ReadByte(std::uint8_t& byte) override {
    if (input.empty()) return kReadTimedOut;
    byte = input.front();
    input.pop_front();
    return 0;
  }
  int Write(std::span<const std::uint8_t> bytes) override {
    written.insert(written.end(), bytes.begin(), bytes.end());
    return 0;
  }
  bool Lost() const override { return lost; }
  bool Replaced() const override { return false; }

  // The port starts open, so a test can read and write through the host without calling OpenPort
  // first.
  bool open = true;
  bool lost = false;
  std::deque<std::uint8_t> input;
  std::vector<std::uint8_t> written;
  std::vector<bool> levels;
};

// The console writes into memory, so a test can read what the operator saw.
class HostTest : public testing::Test {
 protected:
  // The stream is closed before its buffer is freed, because closing can still write into the
  // buffer. A buffer made by open_memstream belongs to the caller and has to be released with
  // free.
  ~HostTest() override {
    std::fclose(screen);
    std::free(screenText);
  }

  // The flush comes first because open_memstream brings screenText and screenSize up to date on a
  // flush or a close. The result holds the whole output since the test began, not just what is new
  // since the last call.
  std::string Screen() {
    std::fflush(screen);
    return std::string(screenText, screenSize);
  }
  HostInterface& Block() { return *host.block(); }
  void* Ctx() { return Block().hostContext; }

  // The value counts days, with the time of day as the fraction: At(kDay + 0.5) is noon on
  // 2024-03-10.
  static PbxDateTime At(double value) { return PbxDateTime{value, PBX_DATETIME_VALID}; }

  // The order of these members matters, as they are initialised from top to bottom. The buffer
  // pointer and size must exist before open_memstream gets their addresses, the console needs the
  // stream, and the host comes last because it is built from the store, port, console and settings
  // above it.
  char* screenText = nullptr;
  std::size_t screenSize = 0;
  std::FILE* screen = open_memstream(&screenText, &screenSize);
  Console console{screen};
  Store store{":memory:"};
  FakePort port;
  DriverSettings settings{7, 3, true, 2};
  // With a read timeout of 0 and a port that never blocks, the tests need no real waiting on the
  // line.
  Host host{store, port, console, settings, /*readTimeoutMs=*/0};
};

// 2024-03-10 is day 45361.
constexpr double kDay = 45361.0;
// A day has 1440 minutes, so 06:30 is 6 * 60 + 30 = 390 of these units after midnight.
constexpr double kMinute = 1.0 / 1440.0;

// The fixture's settings 7, 3, true and 2 all differ once they are numbers, so two fields swapped
// on the way into the block would fail here.
TEST_F(HostTest, Block_Settings_AreTheDriverSettings) {
  EXPECT_EQ(Block().hostContext, &host);
  EXPECT_EQ(Block().maxRetries, 7);
  EXPECT_EQ(Block().responseTimeout, 3);
  EXPECT_EQ(Block().hostRequestsEnabled, 1);
  EXPECT_EQ(Block().portNumber, 2);
}

TEST_F(HostTest, Log_Windows1250Line_IsPrintedWithItsTimeAndStoredAsUtf8) {
  const PbxDateTime when = At(kDay + (6 * 60 + 30) * kMinute);
  // In Windows-1250 the byte F0 is the letter đ. The literal is split right after it because a hex
  // escape takes in as many hex digits as follow, and the e of the next part would count as one.
  Block().Log(Ctx(), &when,
              "Poslano je: Bu\xF0"
              "enje za 101 u 06:30");
  // Log lines are held back before they reach the store, so the run is ended here to have the line
  // written before it is read back.
  host.EndRun();

  EXPECT_NE(Screen().find("2024-03-10 06:30:00  Poslano je: Buđenje za 101 u 06:30\n"),
            std::string::npos)
      << Screen();
  const auto lines = store.LogLines(10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "2024-03-10T06:30:00");
  EXPECT_EQ(lines[0].second, "Poslano je: Buđenje za 101 u 06:30");
}

// Date, start and duration arrive as day counts and are stored as ISO text and whole seconds. The
// duration of 125.0 / 86400.0 days has to come back as exactly 125, and the date keeps midnight
// although the call started at 11:58.
TEST_F(HostTest, PostCallRecord_Values_AreStoredAsDelivered) {
  const PbxDateTime date = At(kDay);
  const PbxDateTime start = At(kDay + (11 * 60 + 58) * kMinute);
  const PbxDateTimeSpan duration{125.0 / 86400.0, PBX_DATETIME_VALID};
  EXPECT_EQ(
      Block().PostCallRecord(Ctx(), 11, &date, &start, &duration, "101", 300, 0, 0, "4812345"), 0);

  const StoredCall call = store.Calls(std::nullopt).at(0);
  EXPECT_EQ(call.call.callDate, "2024-03-10T00:00:00");
  EXPECT_EQ(call.call.start, "2024-03-10T11:58:00");
  EXPECT_EQ(call.call.durationSeconds, 125);
  EXPECT_EQ(call.call.extension, "101");
  EXPECT_EQ(call.call.meterPulses, 300);
  EXPECT_EQ(call.call.calledNumber, "4812345");
  EXPECT_EQ(host.counts().calls.load(), 1);
  EXPECT_EQ(Block().StopRequested(Ctx()), 0);
}

// The driver sends a record again when its acknowledgement was lost. The second delivery must also
// return 0, or the record would keep coming, yet it may not add a second row.
TEST_F(HostTest, PostCallRecord_CopyAfterALostAck_IsTakenButBilledOnce) {
  const PbxDateTime date = At(kDay);
  const PbxDateTime start = At(kDay + (11 * 60 + 58) * kMinute);
  const PbxDateTimeSpan duration{125.0 / 86400.0, PBX_DATETIME_VALID};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        Block().PostCallRecord(Ctx(), 11, &date, &start, &duration, "101", 300, 0, 0, "4812345"),
        0);
  }
  ASSERT_EQ(store.Calls(std::nullopt).size(), 1u);
  // The two counters differ on purpose: the row counts deliveries, so two sendings give 2, while
  // the host counts repeats, so the same two sendings give 1 call and 1 copy.
  EXPECT_EQ(store.Calls(std::nullopt)[0].copies, 2);
  EXPECT_EQ(host.counts().calls.load(), 1);
  EXPECT_EQ(host.counts().copies.load(), 1);
  EXPECT_EQ(Block().StopRequested(Ctx()), 0);
  EXPECT_NE(host.StatusLine().find("copies 1"), std::string::npos) << host.StatusLine();
}

TEST_F(HostTest, AliveUntil_APauseMovesItToItsEndAndEachCallbackOfARunToNow) {
  host.RequestStop();  // the pause below returns at once
  const std::int64_t before = host.aliveUntilMs();
  host.Pause(60000);
  EXPECT_GE(host.aliveUntilMs(), before + 60000);
  // Each round first pushes the time about 60000 ms ahead, then makes one callback, which has to
  // pull it back to about now. Asking for a drop of more than 50000 rather than the full 60000
  // leaves ten seconds of slack for a slow machine.
  const auto backToNow = [this](const char* what, auto call) {
    host.Pause(60000);
    const std::int64_t paused = host.aliveUntilMs();
    call();
    EXPECT_LT(host.aliveUntilMs(), paused - 50000) << what;
  };
  std::uint8_t byte = 0;
  const std::uint8_t bytes[] = {1};
  backToNow("read", [&] { Block().ReadByte(Ctx(), &byte); });
  backToNow("write", [&] { Block().WriteBytes(Ctx(), bytes, 1); });
  backToNow("stop question", [&] { Block().StopRequested(Ctx()); });
}

TEST(HostJournal, DriverLinePriority_FailuresTroublesAndTheIdlePollApart) {
  struct Case {
    const char* line;
    Priority priority;
  };
  // The lines are matched as UTF-8, after conversion from the driver's code page. NACK contains
  // the letters ACK but ranks as a warning where ACK is plain information, so a bare search for
  // ACK would misjudge it. An empty line counts as information.
  const Case kCases[] = {
      {"Nema dovoljno memorije za spremanje primljenih podataka", Priority::kError},
      {"Neočekivana greška u upravljačkom programu: veza se prekida", Priority::kError},
      {"Istek vremena za odgovor: Telefonska Centrala se ne odaziva", Priority::kWarning},
      {"Primljen je neispravan paket (CRC)", Priority::kWarning},
      {"Primljen je NACK", Priority::kWarning},
      {"Nije uspjelo zapisivanje u TRACE datoteku", Priority::kWarning},
      {"Poslan je zahtjev za prikupljanjem nepročitanih zapisa", Priority::kDebug},
      {"Nema novih zapisa", Priority::kDebug},
      {"Primljen je ACK", Priority::kInfo},
      {"Poslano je: Buđenje za 101 u 06:30", Priority::kInfo},
      {"", Priority::kInfo},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(DriverLinePriority(c.line), c.priority) << c.line;
}

// Both commands fail with the same code 0001; what tells them apart is the log. The host notes
// which answer followed the sending line: none leaves the outcome unconfirmed, while a NACK means
// the command was refused and has failed.
TEST_F(HostTest, Alerts_CommandsUnansweredWakeupAndAlarm_EachOnceNeverForACopy) {
  std::vector<AlertEvent> alerts;
  host.onAlert = [&alerts](const AlertEvent& e) { alerts.push_back(e); };
  store.Queue({"63", "102", "3", {}, {}}, CivilTime{2024, 3, 10, 12, 0, 0});
  store.Queue({"74", "103", {}, {}, {}}, CivilTime{2024, 3, 10, 12, 0, 0});
  const PbxDateTime now = At(kDay + 12 * 60 * kMinute);
  HostRequest slot;
  // The slot is a plain C structure that the callback fills in, so it starts as zeros to keep
  // stray bytes out of the fields.
  std::memset(&slot, 0, sizeof slot);
  // No answer to its sending: the exchange may have applied it.
  ASSERT_EQ(Block().GetNextRequest(Ctx(), &slot), 0);
  Block().Log(Ctx(), &now, "Poslano je: Klasa 3 za 102, ");
  Block().RequestFailed(Ctx(), "0001", &slot);
  // RequestDone also follows a failed command, to close it. It must not turn the failure into a
  // success or raise an alert of its own.
  Block().RequestDone(Ctx(), &slot);
  Block().RequestFailed(Ctx(), "0001", &slot);  // again, the port still down: no new event
  // A NACK to its only sending: refused.
  ASSERT_EQ(Block().GetNextRequest(Ctx(), &slot), 0);
  Block().Log(Ctx(), &now, "Poslano je: Zatvaranje telefona 103");
  Block().Log(Ctx(), &now, "Primljen je NACK");
  Block().RequestFailed(Ctx(), "0001", &slot);
  Block().RequestDone(Ctx(), &slot);

  const PbxDateTime later = At(kDay + (12 * 60 + 1) * kMinute);
  const PbxDateTime at = At(kDay + (6 * 60 + 30) * kMinute);
  // The copy carries a receipt time one minute later, but the same extension, code and wake-up
  // time. It must be recognised in spite of the new stamp, so neither a second alert nor a second
  // row appears.
  for (const PbxDateTime* when : {&now, &later}) {  // the second is the copy
    Block().WakeupEvent(Ctx(), "101", when, "B0");
    Block().PostWakeup(Ctx(), "29", when, when, "101", &at, "B0");
  }
  for (const PbxDateTime* when : {&now, &later}) {
    Block().AlarmEvent(Ctx(), "205", &at, "A1");
    Block().PostAlarm(Ctx(), "22", when, &at, "205", "A1");
  }
  Block().PostWakeup(Ctx(), "28", &now, &now, "103", &at, "B3");  // answered

  // Kind and extension are joined in the order the alerts were raised, so one comparison checks
  // the order, the absence of repeats and the silence about the answered call to 103.
  std::vector<std::string> kinds;
  for (const AlertEvent& e : alerts)
    kinds.push_back(e.kind + " " + e.extension);
  EXPECT_EQ(kinds, (std::vector<std::string>{"command-unconfirmed 102", "command-failed 103",
                                             "wakeup-unanswered 101", "alarm 205"}));
  ASSERT_EQ(alerts.size(), 4u);
  EXPECT_EQ(alerts[0].text, "command 63 for 102: " + std::string(kUnconfirmedAdvice));
  EXPECT_EQ(alerts[1].text, "command 74 for 103 failed: 0001 (the exchange refused every sending)");
  // The time named is the 06:30 of the wake-up itself, not the 12:00 at which the result was
  // received.
  EXPECT_EQ(alerts[2].text,
            "the wake-up call for 101 at 2024-03-10T06:30:00 was not answered (B0)");
  EXPECT_EQ(alerts[3].text, "alarm A1 at extension 205 at 2024-03-10T06:30:00");
  // One row each for the wake-up result, the alarm and their events, each copy counted.
  const Counts c = store.CountRows();
  // Two wake-up rows are right here: the unanswered call to 101 with its copy folded in, and the
  // answered call to 103.
  EXPECT_EQ(c.wakeups, 2);
  EXPECT_EQ(c.alarms, 1);
  EXPECT_EQ(c.events, 2);
  EXPECT_EQ(c.copies, 2);
}

TEST_F(HostTest, PostCallRecord_WithATariff_StoresTheChargeWithTheRecord) {
  HostOptions options;
  options.tariff = std::make_shared<const Tariff>(
      ParseTariff("version T7\ncurrency EUR\nprefix 48 setup 0.10 minute 0.25\n", "t.conf"));
  // This second host shares the fixture's store but has the tariff. Its callbacks must be given
  // its own hostContext; the fixture's Ctx() would lead to the host without a tariff.
  Host rated{store, port, console, settings, /*readTimeoutMs=*/0, options};
  const PbxDateTime date = At(kDay);
  const PbxDateTimeSpan duration{125.0 / 86400.0, PBX_DATETIME_VALID};
  HostInterface& block = *rated.block();
  ASSERT_EQ(block.PostCallRecord(block.hostContext, 11, &date, &date, &duration, "101", 3, 0, 0,
                                 "4812345"),
            0);
  ASSERT_EQ(
      block.PostCallRecord(block.hostContext, 11, &date, &date, &duration, "101", 3, 0, 0, "991"),
      0);

  const std::vector<StoredCall> calls = store.Calls(std::nullopt);
  // The two calls differ just in the number dialled, which is enough to make them separate records
  // and not copies of one another.
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[0].charge.has_value());
  // The call lasts 125 seconds, two full minutes and 5 seconds more, so a third minute has
  // started: 10 + 3 * 25 = 85 cents.
  EXPECT_EQ(calls[0].charge->cents, 85);  // 0.10 + 3 started minutes x 0.25
  EXPECT_EQ(calls[0].charge->tariffVersion, "T7");
  // No prefix matches 991. The charge is still stored, with empty cents and a rule that says so,
  // which keeps an unrated call distinct from one that costs 0.
  ASSERT_TRUE(calls[1].charge.has_value());
  EXPECT_EQ(calls[1].charge->cents, std::nullopt);
  EXPECT_EQ(calls[1].charge->rule, "no rule");
}

TEST_F(HostTest, PostRecord_StoreFails_RefusesItAndAsksToStopUntilCleared) {
  // Dropping the table makes just this kind of record fail, while the rest of the database keeps
  // working.
  store.db().Exec("DROP TABLE room_status");
  const PbxDateTime when = At(kDay);

  // A non-zero answer tells the driver that the record was not taken, so it must not be given up
  // as delivered.
  EXPECT_NE(Block().PostRoomStatus(Ctx(), "21", &when, &when, "205", "002", "000"), 0);

  EXPECT_NE(Block().StopRequested(Ctx()), 0);
  EXPECT_NE(Screen().find("cannot store the room status"), std::string::npos) << Screen();
  // The table is still missing at this point: clearing resets the request to stop and does not
  // repair or retry anything.
  host.ClearStoreFailure();
  EXPECT_EQ(Block().StopRequested(Ctx()), 0);
}

// Of the reports 0, 1, 1, 0, 0, 1 the first 0 matches the state the host starts with and is no
// change. The repeats drop out too, which leaves 1, 0, 1 and a link that ends as failing.
TEST_F(HostTest, LinkState_RepeatedReports_OnlyTheChangesAreStored) {
  for (const std::int32_t failing : {0, 1, 1, 0, 0, 1})
    Block().LinkState(Ctx(), failing);

  Statement s(store.db(), "SELECT failing FROM link_states ORDER BY id");
  std::vector<std::int64_t> stored;
  while (s.Step())
    stored.push_back(s.Int(0));
  EXPECT_EQ(stored, (std::vector<std::int64_t>{1, 0, 1}));
  EXPECT_EQ(host.phase(), LinkPhase::kFailing);
}

TEST_F(HostTest, SerialCallbacks_ForwardToThePort) {
  port.input = {0xED, 0x12};
  std::uint8_t byte = 0;
  EXPECT_EQ(Block().ReadByte(Ctx(), &byte), 0);
  EXPECT_EQ(byte, 0xED);
  EXPECT_EQ(host.phase(), LinkPhase::kStarting);  // up only once logged in
  const std::uint8_t frame[] = {0xEE, 0x11};
  EXPECT_EQ(Block().WriteBytes(Ctx(), frame, 2), 0);
  EXPECT_EQ(port.written, (std::vector<std::uint8_t>{0xEE, 0x11}));
  Block().SetLineControl(Ctx(), 1);
  Block().SetLineControl(Ctx(), 0);
  EXPECT_EQ(port.levels, (std::vector<bool>{true, false}));

  // The byte 0x12 is still queued, so the error below comes from the host knowing that the port is
  // closed, not from an empty line. It must differ from PBX_IO_ABORT, which a stop or a lost port
  // gives.
  Block().ClosePort(Ctx());
  const std::int32_t closed = Block().ReadByte(Ctx(), &byte);
  EXPECT_NE(closed, 0);
  EXPECT_NE(closed, PBX_IO_ABORT);
  EXPECT_GE(Block().OpenPort(Ctx()), 0);
  EXPECT_TRUE(port.open);
}

// The command has number 1 because each test gets a fresh store in memory. Once it is done the
// queue is empty, and GetNextRequest reports that with a negative value.
TEST_F(HostTest, RequestCallbacks_AcknowledgedCommand_IsDoneAndReported) {
  store.Queue({"74", "215", {}, {}, {}}, CivilTime{2024, 3, 10, 12, 0, 0});
  HostRequest slot;
  std::memset(&slot, 0, sizeof slot);

  ASSERT_EQ(Block().GetNextRequest(Ctx(), &slot), 0);
  Block().RequestDone(Ctx(), &slot);

  EXPECT_EQ(store.Request(1)->state, kStateDone);
  EXPECT_EQ(host.counts().requestsDone.load(), 1);
  EXPECT_NE(Screen().find("command 1 (74 for 215) done"), std::string::npos) << Screen();
  EXPECT_LT(Block().GetNextRequest(Ctx(), &slot), 0);
}

TEST_F(HostTest, RequestCallbacks_RefusedCommand_IsFailedWithItsMeaning) {
  store.Queue({"63", "102", "3", {}, {}}, CivilTime{2024, 3, 10, 12, 0, 0});
  HostRequest slot;
  std::memset(&slot, 0, sizeof slot);

  ASSERT_EQ(Block().GetNextRequest(Ctx(), &slot), 0);
  Block().RequestFailed(Ctx(), "0002", &slot);
  // The closing RequestDone comes after the failure, and the counts below check that the command
  // stays failed and is not counted as done as well.
  Block().RequestDone(Ctx(), &slot);

  EXPECT_EQ(store.Request(1)->state, kStateFailed);
  EXPECT_EQ(host.counts().requestsFailed.load(), 1);
  EXPECT_EQ(host.counts().requestsDone.load(), 0);
  EXPECT_NE(Screen().find("failed: 0002 (the exchange refused it)"), std::string::npos) << Screen();
}

// Each log line in the driver's Windows-1250, stamped 2024-03-10 00:00.
void LogLines(Host& host, const std::vector<std::string>& lines) {
  // All lines get the same time stamp, so nothing that depends on their order can lean on the
  // time.
  const PbxDateTime when{kDay, PBX_DATETIME_VALID};
  for (const std::string& line : lines)
    host.block()->Log(host.block()->hostContext, &when, line.c_str());
}

const std::string kNone = "Nema novih zapisa";
const std::string kCall = "Primljeno je - Razgovor sa broja 101";

struct ShownCase {
  std::vector<std::string> lines;
  bool verbose;
  std::vector<std::string> shown;  // in order, nothing else
  std::int64_t stored;             // lines in the operator log
};

// The idle poll pair is neither shown nor stored unless verbose; the lines of
// every packet's round (ACKs, polls) are stored but shown only when verbose; the
// rest is shown and stored.
TEST(HostConsole, Log_RoutineLinesShownOnlyWhenVerbose_TheIdlePollPairNotEvenStored) {
  // E8 is the letter č in Windows-1250. No split of the literal is needed here, since the i after
  // it is not a hex digit.
  const std::string poll = "Poslan je zahtjev za prikupljanjem nepro\xE8itanih zapisa";
  // A poll is judged by the line after it. In poll, poll, none the first poll has no answer and is
  // stored, while the second forms a pair with the answer and is dropped, which gives 1.
  const ShownCase cases[] = {
      {{poll, kNone, poll, kNone}, false, {}, 0},
      {{poll, kNone}, true, {"prikupljanjem", "Nema novih"}, 2},
      {{poll, kCall}, false, {"Razgovor"}, 2},
      {{poll, kCall}, true, {"prikupljanjem", "Razgovor"}, 2},
      {{poll, poll, kNone}, false, {}, 1},  // an unanswered poll is stored
      {{kNone}, false, {}, 1},              // not after a poll: stored
      {{kCall, "Poslan je ACK"}, false, {"Razgovor"}, 2},
      {{kCall, "Poslan je ACK"}, true, {"Razgovor", "Poslan je ACK"}, 2},
      {{"Poslano je: Zatvaranje telefona 101", "Primljen je ACK"}, false, {"Zatvaranje"}, 2},
  };
  // Each case builds its own host, since verbose is passed in at construction, and its own store,
  // so the counts start from 0.
  for (const ShownCase& c : cases) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* screen = open_memstream(&text, &size);
    Console console{screen};
    Store store{":memory:"};
    FakePort port;
    HostOptions options;
    options.verbose = c.verbose;
    Host host{store, port, console, DriverSettings{}, 0, options};
    LogLines(host, c.lines);
    host.EndRun();
    std::fflush(screen);
    const std::string seen(text, size);
    std::size_t at = 0;
    for (const std::string& want : c.shown) {
      // Each search starts where the previous text was found, so lines printed in the wrong order
      // fail.
      at = seen.find(want, at);
      ASSERT_NE(at, std::string::npos) << want << " in\n" << seen;
    }
    // Finding the wanted texts does not rule out extra output. Each printed line ends in a
    // newline, so an equal count shows that nothing else was printed.
    const auto lines = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
    EXPECT_EQ(lines, c.shown.size()) << seen;
    EXPECT_EQ(store.CountRows().logLines, c.stored) << seen;
    std::fclose(screen);
    std::free(text);
  }
}

// A record's commit carries the record only: the log lines wait for the line to
// be idle (a read time-out), or for a few dozen of them while records stream in.
TEST_F(HostTest, Log_LinesWaitForAnIdleLineOrAFewDozen_NeverInARecordsCommit) {
  const PbxDateTime date = At(kDay);
  const PbxDateTimeSpan duration{125.0 / 86400.0, PBX_DATETIME_VALID};
  LogLines(host, {"Primljeno je - Razgovor sa broja 101"});
  ASSERT_EQ(Block().PostCallRecord(Ctx(), 11, &date, &date, &duration, "101", 3, 0, 0, "92"), 0);
  LogLines(host, {"Poslan je ACK"});
  EXPECT_EQ(store.CountRows().logLines, 0);
  std::uint8_t byte = 0;
  // The queue of the fake port is empty, so this read times out, and that is the moment the two
  // waiting lines are written.
  EXPECT_EQ(Block().ReadByte(Ctx(), &byte), kReadTimedOut);
  EXPECT_EQ(store.CountRows().logLines, 2);

  for (int i = 0; i < 100; ++i)
    LogLines(host, {"Poslan je ACK"});
  // The bounds leave the batch size open: at least 32 of the 100 lines must have gone without an
  // idle line, and some must still wait. Batches of 32, for example, would give 2 + 96 = 98.
  EXPECT_GE(store.CountRows().logLines, 2 + 32);
  EXPECT_LT(store.CountRows().logLines, 2 + 100);
  host.EndRun();
  EXPECT_EQ(store.CountRows().logLines, 2 + 100);
}

TEST_F(HostTest, Log_LoginRefused_NamedInTheStatusAndSaidOnceUntilALoginSucceeds) {
  // An answer belongs to the line sent before it. The ACK here answers INICOLL and does not mean
  // that the login worked; the NACK answers STARTHOST and is the refusal.
  LogLines(host,
           {"Poslan je INICOLL", "Primljen je ACK", "Poslano je: STARTHOST", "Primljen je NACK"});
  EXPECT_EQ(host.phase(), LinkPhase::kLoginRefused);
  EXPECT_NE(host.StatusLine().find("link LOGIN REFUSED"), std::string::npos);
  for (const std::int32_t failing : {1, 0}) {  // the silence before the repeat, and after
    Block().LinkState(Ctx(), failing);
    EXPECT_EQ(host.phase(), LinkPhase::kLoginRefused) << failing;
  }
  // A second refusal, this time with ERR in place of NACK, must keep the state without printing
  // the advice again.
  LogLines(host, {"Poslano je: STARTHOST", "Primljen je ERR"});
  const std::string sentence = "the exchange refused the host login \u2014 check PBX_HOST_PASSWORD";
  const std::size_t first = Screen().find(sentence);
  ASSERT_NE(first, std::string::npos) << Screen();
  EXPECT_EQ(Screen().find(sentence, first + 1), std::string::npos) << Screen();

  LogLines(host, {"Poslano je: STARTHOST", "Primljen je ACK", "Poslano je: IMPORADATA"});
  EXPECT_EQ(host.phase(), LinkPhase::kUp);
}

TEST_F(HostTest, SerialCallbacks_AfterAStop_ReadsAbortAtOnceAndTheLinkEndStillGoesOut) {
  // With 999 bytes still queued after the first read, the abort must come from the stop itself and
  // not from the line running dry.
  port.input.assign(1000, 0x55);  // a line that never goes quiet
  std::uint8_t byte = 0;
  ASSERT_EQ(Block().ReadByte(Ctx(), &byte), 0);
  host.RequestStop();
  EXPECT_EQ(Block().ReadByte(Ctx(), &byte), PBX_IO_ABORT);
  EXPECT_NE(Block().StopRequested(Ctx()), 0);
  // The end of the run writes the link-end packet right after the abort.
  const std::uint8_t linkEnd[] = {0xD7};
  EXPECT_EQ(Block().WriteBytes(Ctx(), linkEnd, 1), 0);
  EXPECT_EQ(port.written.size(), 1u);
}

TEST_F(HostTest, SerialCallbacks_PortGoneOrNotReopened_EndTheRunForTheRunnersBackoff) {
  std::uint8_t byte = 0;
  // The loss is remembered by the host, not just read from the port: the stop request stands until
  // ClearPortLoss is called.
  port.lost = true;
  EXPECT_EQ(Block().ReadByte(Ctx(), &byte), PBX_IO_ABORT);
  EXPECT_TRUE(host.portLost());
  EXPECT_NE(Block().StopRequested(Ctx()), 0);
  host.ClearPortLoss();
  port.lost = false;
  EXPECT_EQ(Block().StopRequested(Ctx()), 0);
}

TEST_F(HostTest, PostRecord_StoreKeepsFailing_ReportedOnceLogLinesGiveWayUntilItWritesAgain) {
  // With query_only set, SQLite refuses writes but still answers reads, so the store fails without
  // being damaged and can be switched back later.
  store.db().Exec("PRAGMA query_only = 1");
  const PbxDateTime when = At(kDay);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(Block().PostAlarmAck(Ctx(), "23", &when, &when, "205"), 0);
    LogLines(host, {"Poslan je NACK"});
  }
  const std::string said = Screen();
  const std::size_t first = said.find("cannot store the alarm acknowledgement in :memory:");
  ASSERT_NE(first, std::string::npos) << said;
  // Three records failed, but the operator is told once; the repeats would otherwise fill the
  // screen for as long as the fault lasts.
  EXPECT_EQ(said.find("cannot store", first + 1), std::string::npos) << said;
  EXPECT_NE(said.find("the link pauses until the database can be written again"),
            std::string::npos);
  EXPECT_FALSE(host.StoreWritable());

  store.db().Exec("PRAGMA query_only = 0");
  EXPECT_TRUE(host.StoreWritable());
  host.ClearStoreFailure();
  EXPECT_EQ(Block().StopRequested(Ctx()), 0);
  LogLines(host, {"Poslan je ACK"});
  host.EndRun();
  // The three lines logged during the failure were given up rather than kept for later, so the
  // count is 1 and not 4.
  EXPECT_EQ(store.CountRows().logLines, 1);  // only the line after the store came back
  EXPECT_EQ(store.CountRows().calls, 0);     // the probe leaves nothing behind
}

}  // namespace
}  // namespace pbx::host
