// SPDX-License-Identifier: Apache-2.0
// The front desk's pieces that need no socket: the text checks of a request, the
// names it answers to, the ring of events and the count of failed logins (on a
// clock of the test's own).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "host/desk/accounts.h"
#include "host/desk/event_ring.h"
#include "host/desk/http_server.h"
#include "host/desk/http_text.h"
#include "host/desk/room_list.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

using namespace std::chrono_literals;

TEST(DeskText, Utf8_AcceptsWellFormedTextOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"/api/v1/rooms", true},
      {"Soba \xC4\x8D"
       "e\xC5\xA1\xC4\x87",
       true},                      // čeć
      {"\xE2\x82\xAC", true},      // €
      {"\xF0\x9F\x93\x9E", true},  // a telephone
      {"\xFF", false},
      {"\x80", false},              // a continuation alone
      {"\xC0\xAF", false},          // an overlong '/'
      {"\xE0\x80\xAF", false},      // an overlong '/' in three bytes
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xC4", false},              // cut short
      {"\xE2\x82", false},
  };
  for (const auto& [text, good] : cases)
    EXPECT_EQ(ValidUtf8(text), good) << testing::PrintToString(text);
}

TEST(DeskText, ContentLength_FitsOnlyAsDigitsUpToTheLimit) {
  const std::tuple<std::string, std::size_t, bool> cases[] = {
      {"0", 10, true},      {"10", 10, true},
      {"11", 10, false},    {"", 10, false},
      {"-1", 10, false},    {"1e9", 10, false},
      {" 5", 10, false},    {"99999999999999999999999", 10, false},
      {"4096", 4096, true}, {"4097", 4096, false},
  };
  for (const auto& [text, limit, fits] : cases)
    EXPECT_EQ(FitsLimit(text, limit), fits) << text << " " << limit;
}

TEST(DeskNames, ServedHosts_AreTheLoopbackNamesTheAddressAndTheGivenOnes) {
  EXPECT_EQ(ServedHosts({"127.0.0.1", 8080, true}, 8080, false, {}),
            (std::vector<std::string>{"127.0.0.1:8080", "localhost:8080", "[::1]:8080",
                                      "127.0.0.1:8080"}));
  EXPECT_EQ(ServedHosts({"192.0.2.10", 443, false}, 443, true, {"desk.hotel.example"}),
            (std::vector<std::string>{"desk.hotel.example:443", "desk.hotel.example",
                                      "192.0.2.10:443", "192.0.2.10"}));
  EXPECT_EQ(ServedHosts({"2001:db8::1", 8443, false}, 8443, true, {}),
            (std::vector<std::string>{"[2001:db8::1]:8443"}));
}

TEST(DeskNames, ListenAddress_IsLoopbackByWhatItResolvesTo) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:8080", true},   {"127.1.2.3:8080", true}, {"[::1]:8080", true},
      {"localhost:8080", true},   {"0.0.0.0:8080", false},  {"[::]:8080", false},
      {"192.0.2.10:8443", false},
  };
  for (const auto& [text, loopback] : cases) {
    std::string problem;
    const std::optional<ListenAddress> address = ParseListen(text, problem);
    ASSERT_TRUE(address) << text << ": " << problem;
    EXPECT_EQ(address->loopback, loopback) << text;
  }
}

TEST(DeskRooms, RoomList_TakesExtensionFloorNameAndRefusesWhatItCannot) {
  test::TempDir dir;
  const auto load = [&](const std::string& text) {
    { std::ofstream(dir.File("rooms")) << text; }
    return LoadRoomList(dir.File("rooms"));
  };
  const std::vector<RoomInfo> rooms =
      load("# the hotel\n101 1 Soba 101  \n\n1=0 0 Recepcija # the desk\n205 2\n");
  ASSERT_EQ(rooms.size(), 3u);
  EXPECT_EQ(rooms[0].name, "Soba 101");
  EXPECT_EQ(rooms[1].extension, "1=0");
  EXPECT_EQ(rooms[1].name, "Recepcija");
  EXPECT_EQ(rooms[2].name, "");
  const std::pair<const char*, const char*> bad[] = {
      {"10a 1 x\n", "rooms:1: extension must be"},
      {"101\n", "rooms:1: a room is EXTENSION FLOOR NAME"},
      {"101 1\n102 1\n101 2\n", "rooms:3: extension 101 is listed twice"},
  };
  for (const auto& [text, problem] : bad) {
    try {
      load(text);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(problem), std::string::npos) << e.what();
    }
  }
}

TEST(DeskEvents, Ring_ResumesAfterTheLastIdItHoldsAndOtherwiseAsksForAReload) {
  EventRing ring(3, "7");
  for (const char* name : {"a", "b", "c", "d", "e"})
    ring.Publish(name, "{}");  // 1 and 2 have left the ring
  struct Case {
    std::string lastId;
    std::uint64_t start;
    bool reload;
  };
  const Case cases[] = {
      {"", 6, false},     // a new board: from now on
      {"7.5", 6, false},  // seen everything
      {"7.3", 4, false},  // missed 4 and 5
      {"7.2", 3, false},  // missed 3 to 5: all still held
      {"7.1", 6, true},   // 2 is gone
      {"6.4", 6, true},   // an earlier run
      {"77.4", 6, true},  // a run whose name starts alike
      {"7.9", 6, true},   // later than there has been
      {"7.x", 6, true},  {"junk", 6, true},
  };
  for (const Case& c : cases) {
    bool reload = false;
    EXPECT_EQ(ring.Start(c.lastId, reload), c.start) << c.lastId;
    EXPECT_EQ(reload, c.reload) << c.lastId;
  }
  std::uint64_t next = 4;
  std::string text;
  ring.CopyFrom(next, text);
  EXPECT_EQ(text, "id: 7.4\nevent: d\ndata: {}\n\nid: 7.5\nevent: e\ndata: {}\n\n");
  EXPECT_EQ(next, 6u);
  text.clear();
  ring.CopyFrom(next, text);
  EXPECT_EQ(text, "");
}

TEST(DeskLogins, FailureKey_CountsTheMachineAndAnIpv6SubnetAsOneAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "127.0.0.0/8"},
      {"127.200.1.9", "127.0.0.0/8"},
      {"::1", "127.0.0.0/8"},
      {"::ffff:127.0.0.2", "127.0.0.0/8"},
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
  };
  for (const auto& [address, key] : cases)
    EXPECT_EQ(FailureKey(address), key) << address;
}

TEST(DeskLogins, Wait_DoublesFromASecondThenLocks) {
  const std::chrono::steady_clock::time_point t{};
  const std::tuple<int, std::chrono::seconds, std::chrono::seconds> cases[] = {
      {0, 0s, 0s}, {1, 0s, 1s},   {2, 0s, 2s},    {3, 0s, 4s},   {4, 0s, 8s},   {4, 3s, 5s},
      {4, 8s, 0s}, {5, 0s, 900s}, {5, 60s, 840s}, {9, 899s, 1s}, {5, 900s, 0s}, {3, 15min, 0s},
  };
  for (const auto& [count, after, wait] : cases)
    EXPECT_EQ(Sessions::Wait({count, t}, t + after), wait) << count << " after " << after.count();
}

class DeskLoginTest : public testing::Test {
 protected:
  DeskLoginTest() {
    accounts.Set("ana", Role::kDesk, "desk-password-1");
    accounts.Set("marko", Role::kManager, "manager-password-1");
  }
  LoginOutcome Try(const std::string& name, const std::string& password,
                   const std::string& address = "127.0.0.1") {
    return sessions.Login(accounts, address, name, password).outcome;
  }
  Accounts accounts;
  std::chrono::steady_clock::time_point clock{};
  Sessions sessions{[this] { return clock; }};
};

// A desk user guesses the manager's password from her desk, with a login of her
// own after every guess, waiting out every delay: her logins never clear the
// count, so after five guesses the name is locked, even for the right password
// and from anywhere, and so is her address.
TEST_F(DeskLoginTest, AlternatingWithOwnLogins_StillLocksTheGuessedName) {
  for (int i = 0; i < Sessions::kMaxFailures; ++i) {
    EXPECT_EQ(Try("marko", "guess-" + std::to_string(i)), LoginOutcome::kWrong) << i;
    EXPECT_EQ(Try("ana", "desk-password-1"), LoginOutcome::kLocked) << "the delay holds";
    clock += Sessions::kFirstDelay * (1 << i);
    if (i + 1 < Sessions::kMaxFailures) {
      EXPECT_EQ(Try("ana", "desk-password-1"), LoginOutcome::kOk) << i;
    }
  }
  EXPECT_EQ(Try("marko", "manager-password-1"), LoginOutcome::kLocked);
  EXPECT_EQ(Try("marko", "manager-password-1", "192.0.2.7"), LoginOutcome::kLocked);
  EXPECT_EQ(Try("ana", "desk-password-1"), LoginOutcome::kLocked) << "the address too";
  EXPECT_EQ(Try("ana", "desk-password-1", "192.0.2.7"), LoginOutcome::kOk);
  clock += Sessions::kLockTime;
  EXPECT_EQ(Try("marko", "manager-password-1"), LoginOutcome::kOk);
}

// The same guessing from one address against several names locks the address.
TEST_F(DeskLoginTest, OneAddressGuessingManyNames_IsLocked) {
  for (int i = 0; i < Sessions::kMaxFailures; ++i) {
    EXPECT_EQ(Try("user" + std::to_string(i), "guess", "127.0.0." + std::to_string(1 + i)),
              LoginOutcome::kWrong);
    clock += Sessions::kFirstDelay * (1 << i);
  }
  EXPECT_EQ(Try("ana", "desk-password-1", "127.9.9.9"), LoginOutcome::kLocked)
      << "every 127.x is the same machine";
  EXPECT_EQ(Try("ana", "desk-password-1", "192.0.2.1"), LoginOutcome::kOk);
}

// Guesses sent at once are checked and counted one by one: one is tried, the
// others wait for its delay.
TEST_F(DeskLoginTest, ParallelGuesses_AreCountedBeforeTheirHash) {
  std::atomic<int> tried{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> guesses;
  for (int i = 0; i < 40; ++i) {
    guesses.emplace_back([&, i] {
      const LoginOutcome outcome = Try("marko", "guess-" + std::to_string(i));
      (outcome == LoginOutcome::kLocked ? refused : tried)++;
    });
  }
  for (std::thread& t : guesses)
    t.join();
  EXPECT_EQ(tried, 1);
  EXPECT_EQ(refused, 39);
}

}  // namespace
}  // namespace pbx::host
