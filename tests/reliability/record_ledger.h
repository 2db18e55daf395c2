// SPDX-License-Identifier: Apache-2.0
// Which of the exchange's records each post callback carried, and the account of
// every record at the end: posted, still held, posted more than once, or
// acknowledged without ever reaching the host (lost).
//
// The posted record is the frame the driver read last (it decodes and posts a
// record in the pass that read it, before it reads again), so the ledger keeps the
// last bytes read and, at each post, takes the frame of the posted kind from their
// end. Records are told apart by their type and data bytes; records with equal
// bytes are counted together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e/sim_run.h"

namespace pbx::test {

struct Accounting {
  std::size_t generated = 0;
  std::size_t posted = 0;        // records that reached the host, each counted once
  std::size_t duplicates = 0;    // posts beyond the first of a record
  std::size_t acked = 0;         // acknowledged to the exchange, which then deleted them
  std::size_t held = 0;          // still held by the exchange
  std::size_t heldPosted = 0;    // held although posted: the ACK did not arrive, it comes again
  std::size_t lost = 0;          // acknowledged but never posted, for no reason below
  std::size_t unknownPosts = 0;  // posts that carried no record the exchange was given
  // Losses that the protocol itself makes, told apart by what the driver did while
  // the exchange had the record under way: a copy changed on the line that still
  // passed the 8-bit checksum was posted in its place, or the driver acknowledged
  // a packet it took for another type (an ACK carries no reference).
  std::size_t lostToCorruption = 0;
  std::size_t lostToForeignAck = 0;
  std::size_t refusals = 0;  // records the driver refused with its log line (NACK)
};

class RecordLedger {
 public:
  // Takes over the run's post answers (`answer`, 0 when unset) and watches its
  // ReadByte and its log.
  explicit RecordLedger(SimRun& run);

  // A record the exchange holds under `id`.
  void Add(std::uint64_t id, const pbxsim::Record& record);
  // Hands `record` to the exchange and adds it.
  void Hold(pbxsim::Record record);

  struct Post {
    std::string callback;
    std::ptrdiff_t key = -1;    // the record's bytes; -1 for an unknown post
    std::size_t nextWrite = 0;  // index in host.written of the first write after the post
  };
  const std::vector<Post>& posts() const { return posts_; }

  // A post whose frame matched no record: what the driver read, and the record
  // the exchange had under way then (empty when none).
  struct ChangedPost {
    std::vector<std::uint8_t> read;
    std::vector<std::uint8_t> underWay;
  };
  const std::vector<ChangedPost>& changedPosts() const { return changed_; }
  // Posts of the record held under `id` (and of any with equal bytes).
  int PostsOf(std::uint64_t id) const;

  Accounting Account() const;

  std::function<std::int32_t(const std::string& callback)> answer;

 private:
  void OnByte(std::uint8_t b);
  void OnPost(const std::string& callback);
  // The record the exchange is delivering, if it has sent one.
  std::optional<std::uint64_t> UnderWay() const;
  std::ptrdiff_t KeyOf(std::uint8_t type, const std::vector<std::uint8_t>& data) const;

  SimRun& run_;
  std::vector<std::uint8_t> last_;  // the latest bytes read, oldest first
  std::map<std::pair<std::uint8_t, std::vector<std::uint8_t>>, std::size_t> keys_;
  std::vector<std::vector<std::uint64_t>> idsByKey_;
  std::map<std::uint64_t, std::size_t> keyById_;
  std::vector<Post> posts_;
  std::vector<ChangedPost> changed_;
  std::size_t refusals_ = 0;
  std::set<std::uint64_t> corruptedWhileUnderWay_;
  std::set<std::uint64_t> foreignAckWhileUnderWay_;
};

}  // namespace pbx::test
