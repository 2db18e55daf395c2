// SPDX-License-Identifier: Apache-2.0
// What `pbxhost status`, the metrics and the desk's rooms show of the PMS link.
#include "host/pms/pms_status.h"

#include <gtest/gtest.h>

#include "host/store/store.h"
#include "temp_dir.h"

namespace pbx::host {
namespace {

// The tests write through pms or by plain SQL and read through functions that get store.db(), so
// both sides work on one connection. The order of the members matters: the directory before the
// store in it, the store before pms built on its database.
class Status : public testing::Test {
 protected:
  Status() : store(dir.File("host.db")), pms(store.db()) {}
  void Posting(pms::PostingState state) {
    // Although the fixture has a member named pms, "pms::" still finds the namespace, because a
    // name before "::" is not looked up among variables.
    pms::Posting p;
    p.room = "101";
    p.state = state;
    pms.AddPosting(p);
  }
  test::TempDir dir;
  Store store;
  SqlitePmsStore pms;
};

TEST_F(Status, NoneBeforeTheLinkFirstRan) {
  // Opening the store has already made the tables, so a missing status is told from their content,
  // not from a missing table.
  EXPECT_EQ(ReadPmsStatus(store.db()), std::nullopt);
}

TEST_F(Status, TheStateAsWritten_NotRunningOnceTheRunEnded) {
  store.db().Exec("UPDATE pms_meta SET link_state = 'alive', link_at = '2024-03-10T15:00:00'");
  for (const auto state :
       {pms::PostingState::kQueued, pms::PostingState::kSent, pms::PostingState::kPosted,
        pms::PostingState::kRefused, pms::PostingState::kHeld, pms::PostingState::kHeld})
    Posting(state);
  pms.PutGuest({"101", "1", "Horvat, Ana", "HR", {2024, 3, 10, 12, 0, 0}});
  pms.AddOutbound({"RE", {{"RN", "101"}}});
  const std::optional<PmsStatus> s = ReadPmsStatus(store.db());
  ASSERT_TRUE(s);
  // The text adds queued and sent together as "2 to post". The second argument says whether the
  // process runs: with false the stored 'alive' no longer counts, and the text starts with "not
  // running", 11 characters.
  EXPECT_EQ(PmsStatusText(*s, true),
            "alive (since 2024-03-10T15:00:00); postings: 2 to post, 1 posted, 1 refused, 2 held; "
            "1 guests in house");
  EXPECT_EQ(PmsStatusText(*s, false).substr(0, 11), "not running");
  const nlohmann::json json = nlohmann::json::parse(PmsStatusJson(*s, true));
  EXPECT_EQ(json["state"], "alive");
  // Here too "queued" covers both the queued and the sent posting, so one of each gives 2.
  EXPECT_EQ(json["postings"]["queued"], 2);
  EXPECT_EQ(json["postings"]["held"], 2);
  EXPECT_EQ(json["records_waiting"], 1);
  // The status tells how many guests there are but must not carry their names.
  EXPECT_EQ(PmsStatusJson(*s, true).find("Horvat"), std::string::npos);
}

TEST_F(Status, RoomGuests_NameAndLanguageOnlyWhenKept) {
  pms.PutGuest({"101", "1", "Horvat, Ana", "HR", {2024, 3, 10, 12, 0, 0}});
  pms.PutGuest({"102", "2", "", "", {2024, 3, 10, 13, 0, 0}});
  const nlohmann::json rooms = RoomGuestsJson(store.db());
  EXPECT_EQ(rooms["101"],
            (nlohmann::json{
                {"since", "2024-03-10T12:00:00"}, {"name", "Horvat, Ana"}, {"language", "HR"}}));
  // An empty name or language leaves its key out altogether, so a reader has to test for the key
  // and not for an empty text.
  EXPECT_EQ(rooms["102"], (nlohmann::json{{"since", "2024-03-10T13:00:00"}}));
  EXPECT_FALSE(rooms.contains("103"));
}

TEST_F(Status, Postings_NewestFirst_ByState_RefusedWithTheirAnswer) {
  Posting(pms::PostingState::kPosted);
  pms::Posting refused;
  refused.room = "102";
  refused.amount = 125;
  refused.state = pms::PostingState::kRefused;
  refused.number = 7;
  refused.answer = "NP";
  refused.answerText = "no post flag";
  refused.tries = 1;
  pms.AddPosting(refused);
  Posting(pms::PostingState::kHeld);
  const nlohmann::json all = PostingsJson(store.db(), "", 10);
  // Added as posted, refused, held, so the newest, held, comes first and the posted one last. An
  // empty state selects all of them; the last argument limits the rows.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["state"], "held");
  // The key is there with a null value, so an unknown amount cannot be taken for 0.
  EXPECT_EQ(all[2]["amount_cents"], nullptr);
  const nlohmann::json only = PostingsJson(store.db(), "refused", 10);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]["answer"], "NP");
  EXPECT_EQ(only[0]["answer_text"], "no post flag");
  EXPECT_EQ(only[0]["amount_cents"], 125);
  EXPECT_EQ(only[0]["number"], 7);
  EXPECT_EQ(PostingsJson(store.db(), "", 1).size(), 1u);
}

TEST(PmsMetrics, LinkUpOnlyWhileAlive_PostingsByState) {
  PmsView view;
  view.state = "starting";
  view.queued = 3;
  view.refused = 1;
  view.connections = 2;
  const std::string text = PmsMetricsText(view);
  // The line end is part of each searched text, so the whole value is compared: "3" would not
  // match a 30. A link that is still starting counts as down.
  EXPECT_NE(text.find("pbxhost_pms_link_up 0\n"), std::string::npos);
  EXPECT_NE(text.find("pbxhost_pms_postings{state=\"queued\"} 3\n"), std::string::npos);
  EXPECT_NE(text.find("pbxhost_pms_postings{state=\"refused\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("pbxhost_pms_connections_total 2\n"), std::string::npos);
  view.state = "alive";
  EXPECT_NE(PmsMetricsText(view).find("pbxhost_pms_link_up 1\n"), std::string::npos);
}

}  // namespace
}  // namespace pbx::host
