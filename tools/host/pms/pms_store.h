// SPDX-License-Identifier: Apache-2.0
// The PMS link's durable state in pbxhost's database: the guests in house, the
// wake-ups the PMS asked for, the postings and their answers, the records waiting
// for the PMS, the posting-number counter and whether a swap ever completed. Its
// own connection (the PMS thread's), beside the link's.
//
// The tables stay at the site: they are not forwarded to a chain's centre. A
// guest's name is kept only while the guest is in house, and no longer than the
// retention (ForgetNames).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/store/sqlite_db.h"
#include "pms/store.h"

namespace pbx::host {

class SqlitePmsStore : public pms::PmsStore {
 public:
  explicit SqlitePmsStore(Database& db) : db_(db) {}

  std::optional<pms::GuestStay> Guest(const std::string& room) override;
  std::vector<pms::GuestStay> Guests() override;
  void PutGuest(const pms::GuestStay& stay) override;
  void RemoveGuest(const std::string& room) override;

  std::vector<pms::Wakeup> Wakeups() override;
  std::int64_t AddWakeup(const pms::Wakeup& wakeup) override;
  void UpdateWakeup(const pms::Wakeup& wakeup) override;
  void RemoveWakeup(std::int64_t id) override;

  // Advanced and committed on its own before it returns: a number handed out is
  // never handed out again, whatever happens to the posting's own write.
  std::uint32_t TakePostingNumber() override;
  std::int64_t AddPosting(const pms::Posting& posting) override;
  void UpdatePosting(const pms::Posting& posting) override;
  std::optional<pms::Posting> NextPosting() override;
  std::vector<pms::Posting> Postings() override;

  std::int64_t AddOutbound(const pms::Record& record) override;
  std::vector<std::pair<std::int64_t, pms::Record>> Outbound() override;
  void RemoveOutbound(std::int64_t id) override;

  bool SwapDone() override;
  void SetSwapDone() override;

  // The exchange's record the postings added from now on come from; none: no source.
  void SetSource(std::optional<std::string> source) { source_ = std::move(source); }
  bool HasPostingFrom(const std::string& source);

 private:
  Database& db_;
  std::optional<std::string> source_;
};

// A room's guest state for the desk and the API: the name only when the PMS sent
// it (and the retention has not taken it yet).
struct RoomGuest {
  std::string room;
  std::string since;  // ISO local time of the check-in or the move
  std::string name;
  std::string language;
};
std::vector<RoomGuest> RoomGuests(Database& db);

// Postings by state, for the status line and the metrics.
struct PostingCounts {
  std::int64_t queued = 0;
  std::int64_t sent = 0;
  std::int64_t posted = 0;
  std::int64_t refused = 0;
  std::int64_t held = 0;
  bool operator==(const PostingCounts&) const = default;
};
PostingCounts CountPostings(Database& db);

// Clears the names and languages of stays that began before the ISO local
// date-time; returns how many.
int ForgetNames(Database& db, const std::string& before);

}  // namespace pbx::host
