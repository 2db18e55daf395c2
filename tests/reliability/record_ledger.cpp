// SPDX-License-Identifier: Apache-2.0
#include "record_ledger.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

namespace pbx::test {
namespace {

constexpr std::size_t kKeep = 256;  // bytes kept: more than the longest record frame

// The record a post callback carries: its data length and packet types.
struct PostedKind {
  const char* callback;
  std::size_t dataBytes;
  std::array<std::uint8_t, 2> types;
};
constexpr PostedKind kPostedKinds[] = {
    {"PostCallRecord", 50, {0x01, 0x01}}, {"PostRoomStatus", 13, {0x07, 0x07}},
    {"PostAlarmAck", 13, {0x07, 0x07}},   {"PostAlarm", 11, {0x06, 0x0D}},
    {"PostWakeup", 11, {0x0A, 0x0A}},     {"PostClass", 18, {0x04, 0x04}},
};

// The driver's refusals of a record it read whole: a NACK with one of these lines.
constexpr const char* kRefusalLines[] = {
    "Razgovor s pogrešnim datumom",
    "Razgovor s pogrešnim vremenom",
    "Primljen je prekratak paket",
};

// The data of the frame of `kind` that ends the bytes, when they end with one.
std::optional<std::pair<std::uint8_t, std::vector<std::uint8_t>>> TrailingFrame(
    const std::vector<std::uint8_t>& bytes, const PostedKind& kind) {
  const std::size_t n = kind.dataBytes;
  const std::size_t size = 16 + n;
  if (bytes.size() < size) return {};
  const std::span<const std::uint8_t> f(bytes.data() + bytes.size() - size, size);
  for (std::size_t i = 0; i < 7; ++i) {
    if (f[i] != 0xED) return {};
  }
  const unsigned lm = f[8] | f[9] << 8;
  const unsigned lmNeg = f[10] | f[11] << 8;
  if (f[7] != 0x12 || lm != n + 4 || (~lmNeg & 0xFFFF) != lm) return {};
  if (f[12] != 0x01 && f[13] != 0x01) return {};
  if (f[14] != kind.types[0] && f[14] != kind.types[1]) return {};
  unsigned sum = 0;
  for (std::size_t i = 8; i < size - 1; ++i)
    sum += f[i];
  if ((sum & 0xFF) != f[size - 1]) return {};
  return std::pair{f[14], std::vector<std::uint8_t>(f.begin() + 15, f.end() - 1)};
}

}  // namespace

RecordLedger::RecordLedger(SimRun& run) : run_(run) {
  auto read = run_.host.readByte;
  run_.host.readByte = [this, read](std::uint8_t* b) {
    const std::int32_t r = read(b);
    if (r == PBX_IO_OK) OnByte(*b);
    return r;
  };
  run_.host.postResultFor = [this](const std::string& callback) {
    OnPost(callback);
    return answer ? answer(callback) : 0;
  };
  auto told = run_.host.onCall;
  run_.host.onCall = [this, told](const FakeHost::Call& call) {
    if (call.name == "Log") {
      for (const char* line : kRefusalLines)
        refusals_ += call.args.find(line) != std::string::npos ? 1 : 0;
      // The not-handled line is followed by an ACK, which the exchange takes for
      // the record it has under way.
      if (call.args.find("koja se ne obrađuje") != std::string::npos && UnderWay()) {
        foreignAckWhileUnderWay_.insert(*UnderWay());
      }
    }
    if (told) told(call);
  };
}

void RecordLedger::Add(std::uint64_t id, const pbxsim::Record& record) {
  auto [it, added] = keys_.try_emplace({record.type, record.data}, idsByKey_.size());
  if (added) idsByKey_.emplace_back();
  idsByKey_[it->second].push_back(id);
  keyById_[id] = it->second;
}

void RecordLedger::Hold(pbxsim::Record record) {
  const pbxsim::Record copy = record;
  Add(run_.exchange.Hold(std::move(record)), copy);
}

void RecordLedger::OnByte(std::uint8_t b) {
  last_.push_back(b);
  if (last_.size() > 2 * kKeep) last_.erase(last_.begin(), last_.end() - kKeep);
}

std::ptrdiff_t RecordLedger::KeyOf(std::uint8_t type, const std::vector<std::uint8_t>& data) const {
  const auto it = keys_.find({type, data});
  return it == keys_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
}

void RecordLedger::OnPost(const std::string& callback) {
  for (const PostedKind& kind : kPostedKinds) {
    if (callback != kind.callback) continue;
    const auto frame = TrailingFrame(last_, kind);
    // A wake-up confirmation follows the exchange's ACK to a command, not a record.
    if (!frame && callback == "PostWakeup") return;
    const std::ptrdiff_t key = frame ? KeyOf(frame->first, frame->second) : -1;
    if (key < 0) {
      const auto& held = run_.exchange.held();
      changed_.push_back({frame ? frame->second : std::vector<std::uint8_t>{},
                          UnderWay() ? held.front().record.data : std::vector<std::uint8_t>{}});
      if (UnderWay()) corruptedWhileUnderWay_.insert(*UnderWay());
    }
    posts_.push_back({callback, key, run_.host.written.size()});
    return;
  }
}

std::optional<std::uint64_t> RecordLedger::UnderWay() const {
  const auto& held = run_.exchange.held();
  if (held.empty() || held.front().sends == 0) return {};
  return held.front().record.id;
}

int RecordLedger::PostsOf(std::uint64_t id) const {
  const auto it = keyById_.find(id);
  if (it == keyById_.end()) return 0;
  return static_cast<int>(std::count_if(posts_.begin(), posts_.end(), [&](const Post& p) {
    return p.key == static_cast<std::ptrdiff_t>(it->second);
  }));
}

Accounting RecordLedger::Account() const {
  std::vector<std::size_t> posted(idsByKey_.size()), acked(idsByKey_.size()),
      held(idsByKey_.size());
  Accounting a;
  for (const Post& p : posts_) {
    if (p.key < 0) {
      ++a.unknownPosts;
    } else {
      ++posted[static_cast<std::size_t>(p.key)];
    }
  }
  const auto& stats = run_.exchange.stats();
  for (const std::uint64_t id : stats.ackedIds) {
    if (const auto it = keyById_.find(id); it != keyById_.end()) ++acked[it->second];
  }
  for (const pbxsim::HeldRecord& h : run_.exchange.held()) {
    if (const auto it = keyById_.find(h.record.id); it != keyById_.end()) ++held[it->second];
  }
  for (std::size_t k = 0; k < idsByKey_.size(); ++k) {
    const std::size_t generated = idsByKey_[k].size();
    const std::size_t reached = std::min(posted[k], generated);
    a.generated += generated;
    a.posted += reached;
    a.duplicates += posted[k] - reached;
    a.acked += acked[k];
    a.held += held[k];
    a.heldPosted += reached > acked[k] ? reached - acked[k] : 0;
    const std::size_t lost = acked[k] > posted[k] ? acked[k] - posted[k] : 0;
    const auto any = [&](const std::set<std::uint64_t>& ids) {
      return std::any_of(idsByKey_[k].begin(), idsByKey_[k].end(),
                         [&](std::uint64_t id) { return ids.count(id) == 1; });
    };
    if (any(corruptedWhileUnderWay_)) {
      a.lostToCorruption += lost;
    } else if (any(foreignAckWhileUnderWay_)) {
      a.lostToForeignAck += lost;
    } else {
      a.lost += lost;
    }
  }
  a.refusals = refusals_;
  return a;
}

}  // namespace pbx::test
