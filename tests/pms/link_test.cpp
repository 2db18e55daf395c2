// SPDX-License-Identifier: Apache-2.0
// The link state machine in virtual time: both start orders, the keep-alive, a
// peer that starts again, LE, the ACK/NAK answer, and the peer's layouts.
#include <gtest/gtest.h>

#include "link_pair.h"
#include "pms/link.h"

namespace pbx::pms {
namespace {

using Types_ = std::vector<std::string>;

// A Link as an Endpoint, keeping its events.
class LinkEnd : public Endpoint {
 public:
  explicit LinkEnd(LinkSettings settings) : link(std::move(settings)) {}
  void Connected(const Instant& now) override { link.Connected(now), Collect(); }
  void Disconnected(const Instant& now) override { link.Disconnected(now), Collect(); }
  void Receive(std::string_view bytes, const Instant& now) override {
    link.Receive(bytes, now);
    Collect();
  }
  void Tick(const Instant& now) override { link.Tick(now), Collect(); }
  std::string TakeOutput() override { return link.TakeOutput(); }
  void Written(const Instant&) override { link.Written(), Collect(); }
  bool Open() const override { return link.state() != LinkState::kClosed; }

  int Count(LinkEvent::Kind kind) const {
    int n = 0;
    for (const LinkEvent& event : events)
      n += event.kind == kind ? 1 : 0;
    return n;
  }
  Link link;
  std::vector<LinkEvent> events;

 private:
  void Collect() {
    for (LinkEvent& event : link.TakeEvents())
      events.push_back(std::move(event));
  }
};

LinkSettings Interface(bool weStart, bool ackNak = false) {
  LinkSettings settings;
  settings.role = LinkRole::kInterface;
  settings.weStart = weStart;
  settings.ackNak = ackNak;
  settings.checksum = ackNak;
  settings.keepAliveSeconds = 30;
  settings.silenceSeconds = 90;
  settings.layouts = {{"GI", {"RN", "G#"}}, {"PS", {"RN", "P#", "TA"}}};
  return settings;
}

LinkSettings Pms(bool weStart, bool ackNak = false) {
  LinkSettings settings = Interface(weStart, ackNak);
  settings.role = LinkRole::kPms;
  settings.layouts.clear();
  return settings;
}

struct StartCase {
  const char* name;
  bool pmsStarts;
  bool ackNak;
  Types_ fromInterface;  // what the interface wrote during the start
  Types_ fromPms;
};
void PrintTo(const StartCase& c, std::ostream* out) {
  *out << c.name;
}

class LinkStart : public testing::TestWithParam<StartCase> {};

// The interface connects to the PMS (or the PMS to it: the start is the same).
TEST_P(LinkStart, BothSidesComeAliveInEitherOrder) {
  const StartCase& c = GetParam();
  LinkEnd interface(Interface(!c.pmsStarts, c.ackNak));
  LinkEnd pms(Pms(c.pmsStarts, c.ackNak));
  Wire wire;
  interface.Connected(wire.now);
  pms.Connected(wire.now);
  wire.Settle(interface, pms);
  EXPECT_TRUE(interface.link.alive());
  EXPECT_TRUE(pms.link.alive());
  EXPECT_EQ(Types(wire.toB, c.ackNak), c.fromInterface);
  EXPECT_EQ(Types(wire.toA, c.ackNak), c.fromPms);
  EXPECT_EQ(interface.Count(LinkEvent::Kind::kAlive), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, LinkStart,
    testing::Values(StartCase{"PmsStarts", true, false, {"LD", "LR", "LR", "LA"}, {"LS", "LA"}},
                    StartCase{
                        "InterfaceStarts", false, false, {"LS", "LD", "LR", "LR", "LA"}, {"LA"}},
                    StartCase{"PmsStartsWithAcks",
                              true,
                              true,
                              {"ACK", "LD", "LR", "LR", "LA", "ACK"},
                              {"LS", "ACK", "ACK", "ACK", "ACK", "LA"}},
                    StartCase{"InterfaceStartsWithAcks",
                              false,
                              true,
                              {"LS", "LD", "LR", "LR", "LA", "ACK"},
                              {"ACK", "ACK", "ACK", "ACK", "ACK", "LA"}}),
    [](const auto& info) { return std::string(info.param.name); });

class AliveLink : public testing::Test {
 protected:
  void SetUp() override {
    interface.Connected(wire.now);
    pms.Connected(wire.now);
    wire.Settle(interface, pms);
    ASSERT_TRUE(interface.link.alive() && pms.link.alive());
    wire.toA.clear();
    wire.toB.clear();
  }
  LinkEnd interface { Interface(false) };
  LinkEnd pms{Pms(true)};
  Wire wire;
};

TEST_F(AliveLink, KeepAliveGoesBothWaysAndIsNeverAnswered) {
  wire.Tick(interface, pms, 29'000);
  EXPECT_TRUE(wire.toB.empty());
  wire.Tick(interface, pms, 1'000);
  EXPECT_EQ(Types(wire.toB), Types_{"LA"});
  EXPECT_EQ(Types(wire.toA), Types_{"LA"});
  // Hours of keep-alives: one LA each way per interval, the link stays alive.
  for (int i = 0; i < 240; ++i)
    wire.Tick(interface, pms, 30'000);
  EXPECT_EQ(Types(wire.toB).size(), 241u);
  EXPECT_EQ(Types(wire.toA).size(), 241u);
  EXPECT_TRUE(interface.link.alive());
  EXPECT_EQ(interface.Count(LinkEvent::Kind::kDown), 0);
}

TEST_F(AliveLink, ASilentPeerTakesTheLinkDown) {
  wire.Advance(90'000);
  interface.Tick(wire.now);
  EXPECT_EQ(interface.link.state(), LinkState::kClosed);
  EXPECT_EQ(interface.Count(LinkEvent::Kind::kDown), 1);
}

TEST_F(AliveLink, APeerRestartIsANewStart) {
  LinkEnd restarted(Pms(true));  // the PMS interface restarted, same connection
  restarted.Connected(wire.now);
  wire.Settle(interface, restarted);
  EXPECT_EQ(interface.Count(LinkEvent::Kind::kDown), 1);
  EXPECT_EQ(interface.Count(LinkEvent::Kind::kAlive), 2);
  EXPECT_TRUE(interface.link.alive() && restarted.link.alive());
  EXPECT_EQ(Types(wire.toB), (Types_{"LD", "LR", "LR", "LA"}));
}

TEST_F(AliveLink, LeEndsTheLinkOnBothSides) {
  pms.link.End(wire.now);
  wire.Settle(interface, pms);
  EXPECT_EQ(interface.link.state(), LinkState::kClosed);
  EXPECT_EQ(pms.link.state(), LinkState::kClosed);
  EXPECT_EQ(interface.events.back().kind, LinkEvent::Kind::kDown);
  EXPECT_EQ(interface.events.back().text, "the peer ended the link");
}

TEST_F(AliveLink, RecordsAreLaidOutAsThePeersLinkRecordSays) {
  interface.link.Receive(EncodeFrame("LR|RIPS|FLTARNGN|", {}), wire.now);
  Record ps{"PS", {{"RN", "101"}, {"P#", "7"}, {"DD", "0038512"}, {"TA", "125"}, {"ZZ", "x"}}};
  interface.link.Send(ps, wire.now);
  EXPECT_EQ(interface.link.TakeOutput(), EncodeFrame("PS|TA125|RN101|P#7|", {}));
  EXPECT_FALSE(interface.link.PeerWants("WA"));  // the peer announced PS only
}

TEST(LinkAckNak, ANakedFrameGoesAgainThenTheLinkIsGivenUp) {
  LinkSettings settings = Interface(true, true);
  Link link(settings);
  Wire wire;
  link.Connected(wire.now);
  const std::string ls = link.TakeOutput();
  EXPECT_EQ(Types(ls, true), Types_{"LS"});  // the rest waits for the ACK
  for (int i = 0; i < settings.ackRetries; ++i) {
    link.Receive(std::string(1, static_cast<char>(kNak)), wire.now);
    EXPECT_EQ(link.TakeOutput(), ls);
  }
  link.Receive(std::string(1, static_cast<char>(kNak)), wire.now);
  EXPECT_EQ(link.state(), LinkState::kClosed);
}

TEST(LinkAckNak, AMissingAckSendsTheFrameAgainAfterTheTimeout) {
  Link link(Interface(true, true));
  Wire wire;
  link.Connected(wire.now);
  const std::string ls = link.TakeOutput();
  wire.Advance(1'999);
  link.Tick(wire.now);
  EXPECT_EQ(link.TakeOutput(), "");
  wire.Advance(1);
  link.Tick(wire.now);
  EXPECT_EQ(link.TakeOutput(), ls);
  link.Receive(std::string(1, static_cast<char>(kAck)), wire.now);
  EXPECT_EQ(Types(link.TakeOutput(), true), Types_{"LD"});
}

TEST(LinkAckNak, ABadFrameIsNakedAndAnUnknownRecordAckedAndPassedOn) {
  Link link(Pms(false, true));
  Wire wire;
  link.Connected(wire.now);
  link.Receive(std::string("\x02LA|\x03\x00", 6), wire.now);  // wrong checksum
  EXPECT_EQ(link.TakeOutput(), std::string(1, static_cast<char>(kNak)));
  link.Receive(EncodeFrame("XY|AB1|", {true}), wire.now);
  EXPECT_EQ(link.TakeOutput(), std::string(1, static_cast<char>(kAck)));
  const auto events = link.TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, LinkEvent::Kind::kBadFrame);
  EXPECT_EQ(events[1].kind, LinkEvent::Kind::kRecord);
  EXPECT_EQ(events[1].record.type, "XY");
}

TEST(LinkStartWait, APeerThatNeverStartsIsStartedForAfterTheWait) {
  LinkEnd interface(Interface(false));
  LinkEnd pms(Pms(false));  // both wait for the other's LS
  Wire wire;
  interface.Connected(wire.now);
  pms.Connected(wire.now);
  wire.Settle(interface, pms);
  EXPECT_FALSE(interface.link.alive());
  wire.Tick(interface, pms, 10'000);
  EXPECT_TRUE(interface.link.alive() && pms.link.alive());
}

}  // namespace
}  // namespace pbx::pms
