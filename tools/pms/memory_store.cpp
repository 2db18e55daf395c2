// SPDX-License-Identifier: Apache-2.0
#include "pms/memory_store.h"

namespace pbx::pms {
namespace {

// Stores a copy under a new id, and returns the id.
template <typename Row>
std::int64_t AddRow(std::map<std::int64_t, Row>& rows, Row row, std::int64_t& nextId) {
  row.id = nextId++;
  rows[row.id] = row;
  return row.id;
}

// Replaces the row with the same id; a row not stored is not added.
template <typename Row>
void UpdateRow(std::map<std::int64_t, Row>& rows, const Row& row) {
  const auto found = rows.find(row.id);
  if (found != rows.end()) found->second = row;
}

}  // namespace

constexpr std::uint32_t kLastPostingNumber = 99999999;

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
  return AddRow(wakeups_, wakeup, nextId_);
}

void MemoryStore::UpdateWakeup(const Wakeup& wakeup) {
  UpdateRow(wakeups_, wakeup);
}

std::uint32_t MemoryStore::TakePostingNumber() {
  lastNumber_ = lastNumber_ >= kLastPostingNumber ? 1 : lastNumber_ + 1;
  return lastNumber_;
}

std::int64_t MemoryStore::AddPosting(const Posting& posting) {
  return AddRow(postings_, posting, nextId_);
}

void MemoryStore::UpdatePosting(const Posting& posting) {
  UpdateRow(postings_, posting);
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
