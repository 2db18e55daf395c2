// SPDX-License-Identifier: Apache-2.0
// The store and the command queue in memory: for tests and for programs that need
// no durability. A copy of a MemoryStore is a restart with the same file.
#pragma once

#include <map>

#include "pms/store.h"

namespace pbx::pms {

class MemoryStore : public PmsStore {
 public:
  std::optional<GuestStay> Guest(const std::string& room) override;
  std::vector<GuestStay> Guests() override;
  void PutGuest(const GuestStay& stay) override { guests_[stay.room] = stay; }
  void RemoveGuest(const std::string& room) override { guests_.erase(room); }

  std::vector<Wakeup> Wakeups() override;
  std::int64_t AddWakeup(const Wakeup& wakeup) override;
  void UpdateWakeup(const Wakeup& wakeup) override;
  void RemoveWakeup(std::int64_t id) override { wakeups_.erase(id); }

  std::uint32_t TakePostingNumber() override;
  std::int64_t AddPosting(const Posting& posting) override;
  void UpdatePosting(const Posting& posting) override;
  std::optional<Posting> NextPosting() override;
  std::vector<Posting> Postings() override;

  std::int64_t AddOutbound(const Record& record) override;
  std::vector<std::pair<std::int64_t, Record>> Outbound() override;
  void RemoveOutbound(std::int64_t id) override { outbound_.erase(id); }

  bool SwapDone() override { return swapDone_; }
  void SetSwapDone() override { swapDone_ = true; }

  // The counter's last number, to start a test near the wrap.
  void SetLastPostingNumber(std::uint32_t number) { lastNumber_ = number; }

 private:
  std::map<std::string, GuestStay> guests_;
  std::map<std::int64_t, Wakeup> wakeups_;
  std::map<std::int64_t, Posting> postings_;
  std::map<std::int64_t, Record> outbound_;
  std::int64_t nextId_ = 1;
  std::uint32_t lastNumber_ = 0;
  bool swapDone_ = false;
};

class MemoryCommands : public ExchangeCommands {
 public:
  std::int64_t Queue(const ExchangeCommand& command) override {
    queued.emplace_back(nextId_, command);
    return nextId_++;
  }
  std::vector<std::pair<std::int64_t, ExchangeCommand>> queued;

 private:
  std::int64_t nextId_ = 1;
};

}  // namespace pbx::pms
