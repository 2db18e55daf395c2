// SPDX-License-Identifier: Apache-2.0
#include "pms/memory_store.h"

namespace pbx::pms {

inline constexpr std::uint32_t kLastPostingNumber = 99999999;

std::optional<GuestStay> MemoryStore::Guest(const std::string& room) {
  const auto found = guests_.find(room);
  if (found == guests_.end()) return std::nullopt;
  return found->second;
}

std::vector<GuestStay> MemoryStore::Guests() {
  std::vector<GuestStay> all;
  for (const auto& [room, stay] : guests_)
    all.push_back(stay);
  return all;
}

std::vector<Wakeup> MemoryStore::Wakeups() {
  std::vector<Wakeup> all;
  for (const auto& [id, wakeup] : wakeups_)
    all.push_back(wakeup);
  return all;
}

std::int64_t MemoryStore::AddWakeup(const Wakeup& wakeup) {
  Wakeup added = wakeup;
  added.id = nextId_++;
  wakeups_[added.id] = added;
  return added.id;
}

void MemoryStore::UpdateWakeup(const Wakeup& wakeup) {
  if (wakeups_.count(wakeup.id) != 0) wakeups_[wakeup.id] = wakeup;
}

std::uint32_t MemoryStore::TakePostingNumber() {
  lastNumber_ = lastNumber_ >= kLastPostingNumber ? 1 : lastNumber_ + 1;
  return lastNumber_;
}

std::int64_t MemoryStore::AddPosting(const Posting& posting) {
  Posting added = posting;
  added.id = nextId_++;
  postings_[added.id] = added;
  return added.id;
}

void MemoryStore::UpdatePosting(const Posting& posting) {
  if (postings_.count(posting.id) != 0) postings_[posting.id] = posting;
}

std::optional<Posting> MemoryStore::NextPosting() {
  for (const auto& [id, posting] : postings_) {
    if (posting.state == PostingState::kQueued || posting.state == PostingState::kSent) {
      return posting;
    }
  }
  return std::nullopt;
}

std::vector<Posting> MemoryStore::Postings() {
  std::vector<Posting> all;
  for (const auto& [id, posting] : postings_)
    all.push_back(posting);
  return all;
}

std::int64_t MemoryStore::AddOutbound(const Record& record) {
  outbound_[nextId_] = record;
  return nextId_++;
}

std::vector<std::pair<std::int64_t, Record>> MemoryStore::Outbound() {
  return {outbound_.begin(), outbound_.end()};
}

}  // namespace pbx::pms
