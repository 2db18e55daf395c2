// SPDX-License-Identifier: Apache-2.0
#include "host/cli/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "host/exit_codes.h"
#include "host/link/settings.h"
#include "host/store/store.h"
#include "pbxdriver/pbxdriver_version.h"
#include "serial/device.h"
#include "sim/runner/byte_line.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

// Runs the pbxhost command line inside the test process, by calling Main with an argument list,
// two string streams and a fixed clock, and checks the exit code, the text shown and what is in
// the database afterwards. Most tests go through the fixture's helper, which puts the fixture's
// database in front of the arguments; two tests build the argument list themselves because they
// name the database another way. Where a test needs stored data, it opens a Store in an inner
// scope first, so that the object is gone before the command opens the same file. Tables of cases
// share one directory within a test, so each pass has to leave it fit for the next.
constexpr CivilTime kNow{2024, 3, 10, 12, 0, 0};
// Stands in a table row for a regular file made by the test.
constexpr const char* kPlainFile = "@plain-file";

// pbxhost with a database in a fresh directory and the clock at kNow.
class CliTest : public testing::Test {
 protected:
  // Puts the program name and --db before the given arguments, calls Main and returns its exit
  // code. The streams are emptied before the call and not after it, so out and err hold the text
  // of the latest run until the next one: read them before calling again.
  int Pbxhost(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"pbxhost", "--db", db};
    // The tables are built before any fixture has a directory, so they hold a placeholder that is
    // swapped for the real path here. The comparison is by content, as one side is a std::string.
    for (const std::string& a : args)
      all.push_back(a == kPlainFile ? plainFile : a);
    // These pointers lead into the strings of `all`, so they are taken once that vector is
    // complete. A later push_back could move the strings and leave argv dangling.
    std::vector<const char*> argv;
    for (const std::string& a : all)
      argv.push_back(a.c_str());
    out.str("");
    err.str("");
    // With a fixed clock, results such as "tomorrow" do not depend on the day the tests run.
    CliEnvironment env{out, err, [] { return kNow; }};
    return Main(static_cast<int>(argv.size()), argv.data(), env);
  }

  // Has to stay ahead of db and plainFile: members are initialised in the order of declaration,
  // and both paths are made from dir.
  test::TempDir dir;
  // A path and no more: the fixture does not create the file, so a test can ask whether a command
  // did.
  std::string db = dir.File("host.db");
  std::string plainFile = dir.File("plain.txt");
  std::ostringstream out;
  std::ostringstream err;
};

// One refused command line. The message is a part of the expected error text, not all of it, and
// "@db" in it stands for the path of the fixture's database.
struct BadArguments {
  std::vector<std::string> args;
  int code;
  const char* message;
};

constexpr int kUsage = exitcode::kUsage;
constexpr int kConfig = exitcode::kConfig;

// The clock shows 2024-03-10 12:00.
const BadArguments kBadArguments[] = {
    {{}, kUsage, "a subcommand is required: run, wakeup"},
    {{"reboot"}, kUsage, "not expected: reboot"},
    {{"wakeup", "10a", "06:30"},
     kUsage,
     "extension must be 1 to 6 of the digits 0-9 and : ; < = > (the exchange's A-E), not '10a'"},
    {{"close", "1234567"}, kUsage, "extension must be 1 to 6 of the digits 0-9"},
    {{"clear-meter", ""}, kUsage, "extension must be 1 to 6 of the digits 0-9"},
    {{"wakeup", "101"}, kUsage, "HH:MM is required"},
    {{"wakeup", "101", "24:00"}, kUsage, "time must be HH:MM from 00:00 to 23:59, not '24:00'"},
    {{"wakeup", "101", "0630"}, kUsage, "time must be HH:MM"},
    {{"wakeup", "101", "06:30", "--date", "2023-02-29"}, kUsage, "date must be a real date"},
    {{"wakeup", "101", "06:30", "--date", "2020-01-01"},
     exitcode::kDataError,
     "the wake-up time 2020-01-01 06:30 has passed (it is 2024-03-10 12:00); give --force"},
    {{"wakeup", "101", "12:00", "--date", "2024-03-10"}, exitcode::kDataError, "has passed"},
    {{"cancel-wakeup", "101", "--date", "tomorrow"}, kUsage, "date must be a real date"},
    {{"class", "101"}, kUsage, "N is required"},
    {{"class", "101", "12"}, kUsage, "class of service must be one digit 0 to 9, not '12'"},
    {{"class", "101", "x"}, kUsage, "class of service must be one digit"},
    {{"close", "101", "102"}, kUsage, "102"},
    {{"close", "215"},
     exitcode::kNoInput,
     "no database at @db; start `pbxhost run` first or check --db"},
    {{"wakeup", "101", "06:30"}, exitcode::kNoInput, "no database at @db"},
    {{"calls", "--format", "xml"}, kUsage, "must be one of table|csv|json, not 'xml'"},
    {{"calls", "--since", "yesterday"}, kUsage, "--since: must be YYYY-MM-DD"},
    {{"calls"}, exitcode::kNoInput, "no database at @db; start `pbxhost run` first"},
    {{"calls", "--until", "soon"}, kUsage, "--until: must be YYYY-MM-DD"},
    {{"calls", "--extension", "10a"}, kUsage, "extension must be 1 to 6 of the digits 0-9"},
    {{"run", "--device", "/dev/null", "--tariffs", "/nonexistent/t.conf"},
     kConfig,
     "/nonexistent/t.conf: cannot read the tariff file"},
    {{"run", "--device", "/dev/null", "--tariffs", kPlainFile},
     kConfig,
     "plain.txt:1: unknown setting 'not'"},
    {{"events", "--log", "-1"}, kUsage, "--log"},
    {{"events", "--log", "abc"}, kUsage, "not a number: 'abc'"},
    {{"events"}, exitcode::kNoInput, "no database at @db"},
    {{"run"}, kUsage, "--device is required"},
    {{"run", "--device", ""}, kUsage, "the device path is empty"},
    {{"run", "--device", "/dev/null"}, kConfig, "/dev/null is not a terminal"},
    {{"run", "--device", kPlainFile}, kConfig, "is not a serial device (a regular file)"},
    {{"run", "--device", "/dev/null", "--baud", "0"}, kUsage, "--baud"},
    {{"run", "--device", "/dev/null", "--parity", "sometimes"},
     kUsage,
     "must be one of none|odd|even"},
    {{"run", "--device", "/dev/null", "--read-timeout", "1"}, kUsage, "--read-timeout"},
    {{"run", "--device", "/dev/null", "--max-retries", "0"}, kUsage, "--max-retries"},
    {{"run", "--device", "/dev/null", "--log-keep-days", "0"}, kUsage, "--log-keep-days"},
    {{"run", "--device", "/dev/null", "--flow", "rtscts", "--line-control", "rts"},
     kUsage,
     "--flow rtscts uses RTS, so --line-control must be dtr"},
    {{"run", "--device", "/dev/null", "--password-env", "PBXHOST_TEST_NOT_SET"},
     kConfig,
     "PBXHOST_TEST_NOT_SET (named by --password-env) is not set"},
    {{"run", "--device", "/dev/null", "--trace-dir", kPlainFile}, kUsage, "--trace-dir"},
    {{"run", "--device", "/dev/null", "--trace-dir", "/no/such/dir"}, kUsage, "--trace-dir"},
    {{"demo", "--seconds", "1"}, kUsage, "--seconds"},
    {{"serve"}, kUsage, "--device is required"},
    {{"user", "add", "Ana!"},
     kUsage,
     "a user name is 1 to 32 of a-z, 0-9, '.', '_' and '-', not 'Ana!'"},
    {{"user", "add", "ana", "--role", "boss"}, kUsage, "must be one of desk|manager, not 'boss'"},
    {{"user"}, kUsage, "A subcommand is required"},
    {{"run", "--device", "/dev/null", "--users", "/nonexistent/users"},
     kConfig,
     "/nonexistent/users: cannot read the users file"},
    {{"run", "--device", "/dev/null", "--http-listen", "0.0.0.0:8080"},
     kUsage,
     "the front desk listens on 0.0.0.0:8080, not a loopback address, only with TLS (--tls-cert, "
     "--tls-key) and a users file (--users)"},
    {{"run", "--device", "/dev/null", "--tls-cert", kPlainFile},
     kUsage,
     "--tls-cert and --tls-key go together"},
    {{"serve", "--device", "/dev/null", "--http-listen", "8080"},
     kUsage,
     "--http-listen must be ADDR:PORT, e.g. 127.0.0.1:8080, not '8080'"},
    {{"run", "--device", "/dev/null", "--http-listen", "127.0.0.1:70000"},
     kUsage,
     "the port of --http-listen must be 0 to 65535, not '70000'"},
    // Forwarding to the chain's centre.
    {{"run", "--device", "/dev/null", "--forward", "http://broker", "--site", "s1"},
     kUsage,
     "the broker's address must start with mqtt:// or mqtts://"},
    {{"run", "--device", "/dev/null", "--forward", "mqtt://user:pw@broker", "--site", "s1"},
     kUsage,
     "nothing more (user and password are settings)"},
    {{"run", "--device", "/dev/null", "--forward", "mqtt://127.0.0.1"},
     kUsage,
     "--forward needs --site"},
    {{"run", "--device", "/dev/null", "--forward", "mqtt://h", "--site", "a/b"},
     kUsage,
     "a site name is 1 to 64 of A-Z a-z 0-9 _ - (not hub), not 'a/b'"},
    {{"run", "--device", "/dev/null", "--forward", "mqtt://h", "--site", "hub"},
     kUsage,
     "not 'hub'"},
    {{"run", "--device", "/dev/null", "--site", "s1"},
     kUsage,
     "--site and the --forward-* settings need --forward"},
    {{"run", "--device", "/dev/null", "--forward", "mqtt://h", "--site", "s1", "--forward-ca",
      kPlainFile},
     kUsage,
     "need an mqtts:// address"},
    {{"run", "--device", "/dev/null", "--forward", "mqtts://h", "--site", "s1", "--forward-ca",
      "/no/such/ca.pem"},
     kUsage,
     "--forward-ca"},
    {{"run", "--device", "/dev/null", "--forward", "mqtts://h", "--site", "s1", "--forward-cert",
      kPlainFile},
     kUsage,
     "--forward-cert and --forward-key go together"},
    {{"run", "--device", "/dev/null", "--forward", "mqtt://h", "--site", "s1",
      "--forward-password-file", kPlainFile},
     kUsage,
     "--forward-password-file needs --forward-user"},
    {{"run", "--device", "/dev/null", "--forward", "mqtts://h", "--site", "s1", "--forward-user",
      "site", "--forward-password-file", "/dev/null"},
     kConfig,
     "cannot read the secret file /dev/null"},
    {{"run", "--device", "/dev/null", "--forward", "mqtt://broker.example", "--site", "s1",
      "--forward-user", "site", "--forward-password-file", kPlainFile},
     kUsage,
     "the broker's password goes only over mqtts:// (TLS), or to a broker on this machine, not in "
     "clear to broker.example"},
    {{"run", "--device", "/dev/null", "--forward", "mqtt://h", "--site", "s1", "--confirm-timeout",
      "0"},
     kUsage,
     "--confirm-timeout"},
    {{"run", "--device", "/dev/null", "--forward", "mqtt://h", "--site", "s1", "--forward-window",
      "0"},
     kUsage,
     "--forward-window"},
};

// The rows run one after another in one directory. The check at the end of each pass that no
// database file exists also protects later rows: those that expect "no database at" would get
// another answer if an earlier command had created one. EXPECT is used throughout, so one bad row
// does not hide the rest.
TEST_F(CliTest, Main_BadArguments_ExplainOnceAndExitWithTheirCodeWithoutTouchingTheDatabase) {
  // One row names this variable as the source of the password and expects it to be missing; a
  // value inherited from the shell would take the run past that check.
  unsetenv("PBXHOST_TEST_NOT_SET");
  { std::ofstream(plainFile) << "not a port\n"; }
  for (const BadArguments& bad : kBadArguments) {
    std::string shown;
    for (const std::string& a : bad.args)
      shown += a + " ";
    // Turns the placeholder into the real path, so "no database at @db" is compared as "no
    // database at " followed by the path in db. The first "@db" is replaced, which is enough as no
    // row has two.
    std::string message = bad.message;
    if (const std::size_t at = message.find("@db"); at != std::string::npos)
      message.replace(at, 3, db);
    EXPECT_EQ(Pbxhost(bad.args), bad.code) << shown;
    const std::string said = err.str();
    // The search for a second copy starts one character after the first. If the message is missing
    // altogether, first is npos and first + 1 wraps round to 0; that search finds nothing either,
    // so a missing message fails at one check and not at both.
    const std::size_t first = said.find(message);
    EXPECT_NE(first, std::string::npos) << shown << "\n" << said;
    EXPECT_EQ(said.find(message, first + 1), std::string::npos) << "said twice: " << said;
    // These prefixes would show that the text of an internal error had reached the user.
    for (const char* internal : {"step:", "exec:", "prepare:"})
      EXPECT_EQ(said.find(internal), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(db)) << shown;
  }
}

// One settings file with the arguments that follow it. The message has to appear in the error
// text, but unlike in the table above it is not checked for appearing once.
struct ConfigCase {
  const char* file;  // the settings file's text
  std::vector<std::string> args;
  int code;
  const char* message;
};

// Which value wins shows in the exit code: a value that is refused at parsing
// exits 64; one that passes reaches the device check, and /dev/null exits 78.
const ConfigCase kConfigCases[] = {
    {"[run]\nbaud = 0\n", {"run", "--device", "/dev/null"}, kUsage, "--baud"},
    {"[run]\nbaud = 0\n",
     {"run", "--device", "/dev/null", "--baud", "9600"},
     kConfig,
     "/dev/null is not a terminal"},
    {"[run]\ndevice = \"/dev/null\"\n", {"run"}, kConfig, "/dev/null is not a terminal"},
    {"[run]\ndevice = \"/dev/null\"\n",
     {"run", "--device", ""},
     kUsage,
     "the device path is empty"},
    {"[run]\nparity = \"sometimes\"\n",
     {"run", "--device", "/dev/null"},
     kUsage,
     "must be one of none|odd|even"},
    {"[run]\nparity = \"sometimes\"\n",
     {"run", "--device", "/dev/null", "--parity", "odd"},
     kConfig,
     "is not a terminal"},
    {"[run]\nbawd = 9600\n", {"run", "--device", "/dev/null"}, kUsage, "run.bawd"},
    {"db = \"/no/such/dir/x.db\"\n",
     {"calls"},
     exitcode::kNoInput,
     "no database at /no/such/dir/x.db"},
};

// Each case writes the settings file, runs Main with it and compares exit code and message. With
// baud = 0 in the file alone, the value is refused as --baud would be, giving kUsage; with --baud
// 9600 added, the command line wins, the run gets as far as looking at /dev/null, and the code is
// kConfig.
TEST_F(CliTest, Config_FileSetsWhatTheCommandLineDoesNotAndUnknownKeysAreRefused) {
  const std::string conf = dir.File("pbxhost.conf");
  for (const ConfigCase& c : kConfigCases) {
    // Opening the stream empties the file, so nothing of the previous case's settings stays. The
    // stream is a temporary, closed at the end of this statement, so the text is on disk before
    // Main reads it.
    std::ofstream(conf) << c.file;
    // The database comes from the file here, not from the fixture's --db.
    std::vector<std::string> all = {"pbxhost", "--config", conf};
    all.insert(all.end(), c.args.begin(), c.args.end());
    // Filled after the insert above for the same reason as in the fixture's helper: the pointers
    // must not outlive a move of the strings.
    std::vector<const char*> argv;
    for (const std::string& a : all)
      argv.push_back(a.c_str());
    // This test reads err alone, so out is left to grow from case to case.
    err.str("");
    CliEnvironment env{out, err, [] { return kNow; }};
    EXPECT_EQ(Main(static_cast<int>(argv.size()), argv.data(), env), c.code) << c.file;
    EXPECT_NE(err.str().find(c.message), std::string::npos) << c.file << "\n" << err.str();
  }
  // A settings file that is named but does not exist is an error of usage; the command does not
  // carry on with defaults.
  EXPECT_EQ(Pbxhost({"--config", dir.File("missing.conf"), "calls"}), kUsage);
}

// One heartbeat and what status makes of it. An empty beat means a database that exists but holds
// no heartbeat, which differs from having no database: the first gives 2, the second kNoInput. The
// state is the word shown both in the text and in the JSON.
struct StatusCase {
  std::optional<Heartbeat> beat;  // the run's row; the clock shows 2024-03-10 12:00
  int code;
  const char* state;
};

// Gives status one stored heartbeat at a time and checks the text and JSON forms against the same
// code. Age counts as well as phase: with the clock at 12:00:00, "up" written at 11:59:58 is 2
// seconds old and gives 0, while "up" written at 11:59:40 gives 2. A phase of "stopped" gives 2
// however fresh it is.
TEST_F(CliTest, Status_ExitCodeFollowsTheHeartbeat) {
  // Fills in the parts of the row that the cases do not vary, so that each case shows just the
  // time, the phase and the store's failure.
  const auto at = [](const char* when, const char* phase, bool storeFailed = false) {
    return Heartbeat{
        1, 4242, when, phase, storeFailed, "2024-03-10T11:59:00", "2024-03-10T11:59:59"};
  };
  const StatusCase kCases[] = {
      {std::nullopt, 2, "no run"},
      {at("2024-03-10T11:59:58", "up"), 0, "up"},
      {at("2024-03-10T11:59:58", "NOT ANSWERING"), 1, "NOT ANSWERING"},
      {at("2024-03-10T11:59:58", "PORT CLOSED"), 1, "PORT CLOSED"},
      {at("2024-03-10T11:59:58", "DATABASE NOT WRITABLE", true), 3, "store failed"},
      {at("2024-03-10T11:59:40", "up"), 2, "no run"},  // 20 s old: that run is gone
      {at("2024-03-10T11:59:58", "stopped"), 2, "no run"},
  };
  // Must come before the loop, which creates the database whose absence is checked here.
  EXPECT_EQ(Pbxhost({"status"}), exitcode::kNoInput);
  for (const StatusCase& c : kCases) {
    // Each case starts from a new database, so the heartbeat of the case before cannot answer for
    // this one. On the first pass there is no file, and remove then simply returns false.
    std::filesystem::remove(db);
    {
      // The braces end the Store's life before status opens the file. The constructor alone is
      // enough to create the database, which is what the case without a heartbeat relies on.
      Store store(db);
      if (c.beat) store.Beat(*c.beat);
    }
    EXPECT_EQ(Pbxhost({"status"}), c.code) << c.state;
    // The label is matched with its padding, so a change to the column width of the output breaks
    // this check too.
    EXPECT_NE(out.str().find(std::string("link:             ") + c.state), std::string::npos)
        << out.str();
    // The JSON carries the exit code as a field, and it has to agree with the code the command
    // returns.
    EXPECT_EQ(Pbxhost({"status", "--json"}), c.code) << c.state;
    EXPECT_NE(out.str().find(std::string("{\"state\": \"") + c.state +
                             "\", \"exit\": " + std::to_string(c.code)),
              std::string::npos)
        << out.str();
  }
  // Another port number's run is not this one's.
  EXPECT_EQ(Pbxhost({"status", "--port-number", "2"}), 2);
}

// Goes through three stages on one database: an outbox with no forwarder state, then the same
// outbox after a forwarder state is saved, each read as text and as JSON. No heartbeat is stored
// at any stage, so status returns 2 throughout; that code says nothing about the outbox or the
// forwarder.
TEST_F(CliTest, Status_ShowsTheOutboxAndWhatTheForwarderLastSaw) {
  {
    Store store(db);
    // The call and the change of link state below each put one row in the outbox, which makes the
    // 2 expected later.
    store.Add(CallRow{std::nullopt, "2024-03-10T11:58:00", 60, "101", 1, "4812345"}, kNow);
    store.AddLinkState(true, kNow);
    // Takes one row from the outbox and marks it published by its sequence number, so 1 of the 2
    // rows is left as not yet published.
    store.MarkPublished({store.OutboxAfter(0, 1).at(0).seq}, "2024-03-10T11:00:00.000Z");
  }
  EXPECT_EQ(Pbxhost({"status"}), 2);
  EXPECT_NE(
      out.str().find("outbox:           2 rows (1 not yet published)\nforward:          off\n"),
      std::string::npos)
      << out.str();
  EXPECT_EQ(Pbxhost({"status", "--json"}), 2);
  EXPECT_NE(out.str().find("\"outbox\": 2, \"outbox_unpublished\": 1, \"forward\": null}"),
            std::string::npos)
      << out.str();
  {
    // Reopens the same database and adds the forwarder's state. The two flags, true then false,
    // come out as "broker connected, centre offline" and as connected and hub_online; the empty
    // last field comes out as a null trouble.
    Store store(db);
    store.SaveForwardState(
        {"zagreb-1", "mqtt://127.0.0.1:1883", true, false, "2024-03-10T11:59:59", {}});
  }
  EXPECT_EQ(Pbxhost({"status"}), 2);
  EXPECT_NE(out.str().find("forward:          site zagreb-1 to mqtt://127.0.0.1:1883: broker "
                           "connected, centre offline (at 2024-03-10T11:59:59)"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(Pbxhost({"status", "--json"}), 2);
  // Parsed and compared as JSON values, so neither the spacing nor the order of the keys matters
  // here, unlike in the text search above.
  const nlohmann::json status = nlohmann::json::parse(out.str());
  EXPECT_EQ(status["forward"], nlohmann::json::parse(R"({"site": "zagreb-1",
      "broker": "mqtt://127.0.0.1:1883", "connected": true, "hub_online": false,
      "trouble": null, "at": "2024-03-10T11:59:59"})"));
  EXPECT_EQ(status["database_id"].get<std::string>().size(), 36u);
}

// The password has 11 characters, one more than the limit of 10. /dev/null leads to kConfig in
// other tests as well, so the exit code alone would not show which check refused the run; the
// message does. That no database file exists shows that the refusal came before it was created.
TEST_F(CliTest, Run_PasswordTooLong_IsRefusedBeforeTheLinkStarts) {
  setenv("PBXHOST_TEST_PASSWORD", "ELEVENCHARS", 1);
  EXPECT_EQ(Pbxhost({"run", "--device", "/dev/null", "--password-env", "PBXHOST_TEST_PASSWORD"}),
            exitcode::kConfig);
  EXPECT_NE(err.str().find("holds 11 characters; the exchange takes at most 10"), std::string::npos)
      << err.str();
  EXPECT_FALSE(std::filesystem::exists(db));
  // The environment belongs to the whole test process, so both variables are removed here;
  // otherwise later tests would start with a password set.
  unsetenv("PBXHOST_TEST_PASSWORD");
  unsetenv(kPasswordVariable);  // run copied it there
}

// Checks the two locks in turn, first the lock file of the device and then the lock of the
// database. Both refusals give kBusy, so the messages tell them apart. The device is a
// pseudo-terminal because the run has to get past the check that turns /dev/null away as not a
// terminal.
TEST_F(CliTest, Run_DeviceOrDatabaseHeldByAnotherRun_IsRefusedNamingTheProcess) {
  unsetenv(kPasswordVariable);
  std::string error;
  const auto line = simapp::OpenPseudoTerminal(error);
  ASSERT_TRUE(line) << error;
  const std::string device = line->peerPath();
  // Pointing --lock-dir at the fixture's directory keeps the test away from the machine's own lock
  // files and lets it plant one itself.
  const std::vector<std::string> run = {"run", "--device", device, "--lock-dir", dir.path()};

  {
    // The file holds a process number padded to ten characters and a newline, the usual form of
    // serial lock files. Process 1 exists on any running system, so the lock has a living holder
    // and cannot be taken for a leftover.
    std::ofstream(dir.File(LockFileName(device))) << "         1\n";
    EXPECT_EQ(Pbxhost(run), exitcode::kBusy);
    EXPECT_NE(err.str().find(device + " is in use: process 1"), std::string::npos) << err.str();
    // Without this the second half would be refused because of the device again and would not
    // reach the database's lock.
    std::filesystem::remove(dir.File(LockFileName(device)));
  }
  // Declared in the test's own scope so that the lock is still held while the run below tries to
  // take it.
  RunLock other;
  // COM1 in the name goes with port number 1, which the run uses here without being told, as the
  // message below confirms.
  ASSERT_EQ(other.Acquire(db + ".COM1.lock").state, RunLock::Attempt::State::kOurs);
  EXPECT_EQ(Pbxhost(run), exitcode::kBusy);
  // The holder is this test itself, so the message must name its own process number.
  EXPECT_NE(err.str().find("process " + std::to_string(getpid()) + " ("), std::string::npos)
      << err.str();
  EXPECT_NE(err.str().find("runs the link of " + db + " with port number 1 already"),
            std::string::npos)
      << err.str();
}

// A device and a database are their files, not their spellings: a second run
// that names them through a symbolic link is refused as surely as one with the
// same path.
TEST_F(CliTest, Run_DeviceOrDatabaseHeldUnderAnotherName_IsRefusedNamingTheHolder) {
  // Holds one lock at a time and starts a run that reaches the same device or database by a link.
  // The first two cases name the device through a link and the database directly; the last two do
  // the reverse. As just one lock is held in each case, each shows that this lock is enough by
  // itself to refuse the run.
  unsetenv(kPasswordVariable);
  std::string error;
  const auto line = simapp::OpenPseudoTerminal(error);
  ASSERT_TRUE(line) << error;
  const std::string device = line->peerPath();
  const std::string deviceLink = dir.File("by-id-adapter");
  std::filesystem::create_symlink(device, deviceLink);
  {
    Store made(db);  // the database, to be named through a link
  }
  const std::string dbLink = dir.File("linked.db");
  std::filesystem::create_symlink(db, dbLink);
  // Checks what the cases build on: the link and the device resolve to one path, and a device
  // number is known, from which the name of the second case's lock is made.
  const FileName resolved = ResolveFile(deviceLink);
  ASSERT_EQ(resolved.resolved, ResolveFile(device).resolved);
  ASSERT_TRUE(resolved.deviceNumber);

  // The space and bracket at the end keep a shorter number from matching a longer one: "process 12
  // (" is not found in "process 123 (".
  const std::string self = "process " + std::to_string(getpid()) + " (";
  // One lock to hold and one run to refuse. The serialLock flag chooses how the lock is made: a
  // file with a process number written by hand, or a RunLock taken by this test.
  struct Case {
    const char* name;
    std::string held;  // a RunLock on this file, or the serial programs' lock file
    bool serialLock;
    std::string runDevice;
    std::string runDb;
    std::string said;
  };
  const Case kCases[] = {
      {"the serial lock file, run through a link", dir.File(LockFileName(device)), true, deviceLink,
       db, deviceLink + " is in use: process 1"},
      {"the device number's lock", dir.File(DeviceNumberLockName(resolved)), false, deviceLink, db,
       "runs the link of the same device (" + ResolveFile(device).resolved + ")"},
      {"the database's lock, run through a link", db + ".COM1.lock", false, device, dbLink,
       "runs the link of " + dbLink + " with port number 1 already"},
      {"the database file's identity", dir.File(DatabaseLockName(ResolveFile(db), "COM1")), false,
       device, dbLink, "runs the link of " + dbLink + " with port number 1 already"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One object per case. It has to last until Main has returned, and it goes out of scope before
    // the next case takes its own lock.
    RunLock held;
    if (c.serialLock) {
      std::ofstream(c.held) << "         1\n";
    } else {
      ASSERT_EQ(held.Acquire(c.held).state, RunLock::Attempt::State::kOurs);
    }
    // Built by hand because the fixture's helper would put its own --db in front, while these
    // cases need the database under the name the case gives.
    std::vector<std::string> args = {"--db",      c.runDb,      "run",     "--device",
                                     c.runDevice, "--lock-dir", dir.path()};
    out.str("");
    err.str("");
    std::vector<const char*> argv = {"pbxhost"};
    for (const std::string& a : args)
      argv.push_back(a.c_str());
    CliEnvironment env{out, err, [] { return kNow; }};
    EXPECT_EQ(Main(static_cast<int>(argv.size()), argv.data(), env), exitcode::kBusy);
    EXPECT_NE(err.str().find(c.said), std::string::npos) << err.str();
    if (c.serialLock) {
      // The cases use the same device, so a file left here would refuse the next run for the wrong
      // reason.
      std::filesystem::remove(c.held);
    } else {
      // Checked for a RunLock alone: a serial lock file names process 1, which is already part of
      // that case's expected text.
      EXPECT_NE(err.str().find(self), std::string::npos) << err.str();
    }
  }
}

// A command that is accepted and the request it must leave behind. The request lists code,
// extension, class, wake-up date and wake-up time; {} marks a field the command leaves empty. A
// wake-up at 12:00 without a date moves to 2024-03-11, while the same time with --date 2024-03-10
// is refused in the table of bad arguments: the day is chosen for the user just when none was
// given.
struct GoodCommand {
  std::vector<std::string> args;
  NewRequest queued;
};

// The clock shows 2024-03-10 12:00.
const GoodCommand kGoodCommands[] = {
    {{"wakeup", "101", "06:30", "--date", "2030-05-17"}, {"64", "101", {}, "2030-05-17", "06:30"}},
    {{"wakeup", "101", "06:30"}, {"64", "101", {}, "2024-03-11", "06:30"}},  // passed: tomorrow
    {{"wakeup", "101", "12:00"}, {"64", "101", {}, "2024-03-11", "12:00"}},  // now: tomorrow
    {{"wakeup", "999999", "18:45"}, {"64", "999999", {}, "2024-03-10", "18:45"}},  // still today
    {{"wakeup", "101", "12:01", "--date", "2024-03-10"}, {"64", "101", {}, "2024-03-10", "12:01"}},
    {{"wakeup", "101", "06:30", "--date", "2020-01-01", "--force"},
     {"64", "101", {}, "2020-01-01", "06:30"}},
    {{"cancel-wakeup", "101"}, {"65", "101", {}, "2024-03-10", {}}},
    {{"cancel-wakeup", "101", "--date", "2024-03-12"}, {"65", "101", {}, "2024-03-12", {}}},
    {{"class", "102", "3"}, {"63", "102", "3", {}, {}}},
    {{"close", "215"}, {"74", "215", {}, {}, {}}},
    {{"clear-meter", "1"}, {"75", "1", {}, {}, {}}},
};

// Runs the commands into one database and then compares the rows with the table by position, so
// Requests has to return them in the order they were queued. The loop uses ASSERT because a
// command that failed would shift the rows after it. The database is made first, since these
// commands refuse to work without one.
TEST_F(CliTest, Commands_GoodArguments_QueueOnePendingRowEach) {
  { Store made(db); }  // as `pbxhost run` leaves it
  for (const GoodCommand& good : kGoodCommands) {
    ASSERT_EQ(Pbxhost(good.args), 0) << good.args[0] << err.str();
    EXPECT_NE(out.str().find("queued request"), std::string::npos);
  }
  Store store(db);
  const std::vector<RequestRow> rows = store.Requests();
  // The loop below indexes the table with the row number, so a different count must end the test
  // here.
  ASSERT_EQ(rows.size(), std::size(kGoodCommands));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const NewRequest& want = kGoodCommands[i].queued;
    EXPECT_EQ(rows[i].request.code, want.code) << i;
    EXPECT_EQ(rows[i].request.extension, want.extension) << i;
    EXPECT_EQ(rows[i].request.classValue, want.classValue) << i;
    EXPECT_EQ(rows[i].request.wakeupDate, want.wakeupDate) << i;
    EXPECT_EQ(rows[i].request.wakeupTime, want.wakeupTime) << i;
    EXPECT_EQ(rows[i].state, kStatePending) << i;
    // The time comes from the fixture's clock and not from the machine's.
    EXPECT_EQ(rows[i].queuedAt, "2024-03-10T12:00:00") << i;
  }
}

// The export of one room's stay: its calls from the first day to the last, all day.
TEST_F(CliTest, Calls_ExtensionAndStay_ExportOneRoomsChargesAsCsv) {
  {
    Store made(db);
    // Of the four calls stored here two must be left out: this one, a day before --since, and the
    // one of extension 102.
    made.Add(CallRow{std::nullopt, "2024-03-08T10:00:00", 60, "101", 1, "4812345"},
             Charge{50, "EUR", "v1", "prefix 48"}, kNow);
    made.Add(CallRow{std::nullopt, "2024-03-09T10:00:00", 60, "101", 1, "4812345"},
             Charge{50, "EUR", "v1", "prefix 48"}, kNow);
    made.Add(CallRow{std::nullopt, "2024-03-09T11:00:00", 60, "102", 1, "4812345"},
             Charge{50, "EUR", "v1", "prefix 48"}, kNow);
    // One minute before the end of the last day, so this call is exported only if --until covers
    // that whole day and not just its first moment. Its charge of 240 is shown as 2.40, as amounts
    // are kept in hundredths.
    made.Add(CallRow{std::nullopt, "2024-03-10T23:59:00", 120, "101", 2, "0049"},
             Charge{240, "EUR", "v1", "prefix 00"}, kNow);
  }
  ASSERT_EQ(Pbxhost({"calls", "--extension", "101", "--since", "2024-03-09", "--until",
                     "2024-03-10", "--format", "csv"}),
            0)
      << err.str();
  std::istringstream lines(out.str());
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);)
    rows.push_back(line);
  // Two calls match, and the first line is not a call, so three lines are expected and the calls
  // are at 1 and 2.
  ASSERT_EQ(rows.size(), 3u) << out.str();
  EXPECT_NE(rows[1].find("2024-03-09T10:00:00,60,101,1,4812345,1,0.50,EUR,v1,prefix 48"),
            std::string::npos);
  EXPECT_NE(rows[2].find("2024-03-10T23:59:00,120,101,2,0049,1,2.40,EUR,v1,prefix 00"),
            std::string::npos);
  // Without --format the result ends in a summary, and without --until the range stays open. The
  // same two calls match: 50 + 240 = 290, shown as 2.90 EUR.
  ASSERT_EQ(Pbxhost({"calls", "--extension", "101", "--since", "2024-03-09"}), 0);
  EXPECT_NE(out.str().find("2 calls\ntotal 2.90 EUR\n"), std::string::npos) << out.str();
}

// Asks for help with the fixture's --db in front of each subcommand. Help must end before any work
// starts, which the check after the loop shows: no database file may exist.
TEST_F(CliTest, Help_ForEachSubcommand_ExitsZero) {
  for (const char* sub : {"run", "wakeup", "cancel-wakeup", "class", "close", "clear-meter",
                          "calls", "events", "demo"}) {
    EXPECT_EQ(Pbxhost({sub, "--help"}), 0) << sub;
    EXPECT_NE(out.str().find("Usage"), std::string::npos) << sub;
    EXPECT_NE(out.str().find("Exit codes: 0 done"), std::string::npos) << sub;
    // demo is exempt, as its help is not required to name --db.
    if (std::string_view(sub) != "demo") {
      EXPECT_NE(out.str().find("--db"), std::string::npos) << sub << " --help names --db";
    }
  }
  EXPECT_FALSE(std::filesystem::exists(db));
}

// The version macro is a string literal joined to its neighbours when the test is compiled, so the
// expected line follows the library's version without an edit here.
TEST_F(CliTest, Version_PrintsTheLibraryVersionAndExitsZero) {
  EXPECT_EQ(Pbxhost({"--version"}), 0);
  EXPECT_EQ(out.str(), "pbxhost " PBXDRIVER_VERSION_STRING "\n");
  EXPECT_FALSE(std::filesystem::exists(db));
}

}  // namespace
}  // namespace pbx::host
