// SPDX-License-Identifier: Apache-2.0
// The PMS as pbxpmssim plays it: the link's PMS role, the script's records, an
// answer for every posting (a share of them refused), a database swap when the
// interface asks for one, and a ledger of what it was posted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pms/endpoint.h"
#include "pms/link.h"
#include "pmssim/script.h"

namespace pbx::pmssim {

struct PmsOptions {
  pms::LinkSettings link;
  std::vector<Step> steps;
  double refuseShare = 0;  // of postings answered with refuseCode
  std::string refuseCode = "NG";
  unsigned seed = 1;
  std::string charset = "CP850";  // GN goes in this code page
};

struct LedgerLine {
  std::string number;  // P#
  std::string room;
  std::string amount;  // TA
  std::string dialled;
  std::string answer;
  int copies = 1;  // PS seen with this P#
};

class PmsSide : public pms::Endpoint {
 public:
  // print gets every line the simulator has to say.
  PmsSide(PmsOptions options, std::function<void(const std::string&)> print);

  void Connected(const pms::Instant& now) override;
  void Disconnected(const pms::Instant& now) override;
  void Receive(std::string_view bytes, const pms::Instant& now) override;
  void Tick(const pms::Instant& now) override;
  std::string TakeOutput() override { return link_.TakeOutput(); }
  void Written(const pms::Instant& now) override;
  bool Open() const override { return link_.state() != pms::LinkState::kClosed; }

  void End(const pms::Instant& now) { link_.End(now); }
  bool ScriptDone() const { return next_ >= options_.steps.size(); }
  const std::vector<LedgerLine>& ledger() const { return ledger_; }
  // The ledger and the counts, as printed at the end.
  std::vector<std::string> Summary() const;
  int aliveCount() const { return alive_; }

 private:
  void Process(const pms::Instant& now);
  void OnRecord(const pms::Record& record, const pms::Instant& now);
  void Play(const Step& step, const pms::Instant& now);
  void Posting(const pms::Record& record, const pms::Instant& now);
  void Swap(const pms::Instant& now);
  void Send(pms::Record record, const pms::Instant& now);
  pms::Record GuestRecord(const std::string& type, const std::string& room) const;

  struct Guest {
    std::string reservation;
    std::string name;
    std::string language;
  };

  PmsOptions options_;
  std::function<void(const std::string&)> print_;
  pms::Link link_;
  std::mt19937 random_;
  std::size_t next_ = 0;
  std::int64_t aliveAtMs_ = -1;  // script time runs from the first alive link
  int alive_ = 0;
  std::map<std::string, Guest> guests_;
  std::vector<LedgerLine> ledger_;
  std::map<std::string, std::size_t> byNumber_;
};

}  // namespace pbx::pmssim
