// SPDX-License-Identifier: Apache-2.0
#include "pmssim/pms_side.h"

#include <cstdio>
#include <utility>

#include "pms/charset.h"

namespace pbx::pmssim {
namespace {

std::string Stamp(const pms::Instant& now) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", now.local.hour, now.local.minute,
                now.local.second);
  return text;
}

}  // namespace

PmsSide::PmsSide(PmsOptions options, std::function<void(const std::string&)> print)
    : options_(std::move(options)),
      print_(std::move(print)),
      link_(options_.link),
      random_(options_.seed) {}

void PmsSide::Connected(const pms::Instant& now) {
  print_(Stamp(now) + " connected");
  link_.Connected(now);
  Process(now);
}

void PmsSide::Disconnected(const pms::Instant& now) {
  link_.Disconnected(now);
  Process(now);
  print_(Stamp(now) + " disconnected");
}

void PmsSide::Receive(std::string_view bytes, const pms::Instant& now) {
  link_.Receive(bytes, now);
  Process(now);
}

void PmsSide::Written(const pms::Instant& now) {
  link_.Written();
  Process(now);
}

void PmsSide::Tick(const pms::Instant& now) {
  link_.Tick(now);
  while (link_.alive() && aliveAtMs_ >= 0 && next_ < options_.steps.size() &&
         now.ms - aliveAtMs_ >= static_cast<std::int64_t>(options_.steps[next_].at * 1000)) {
    Play(options_.steps[next_++], now);
  }
  Process(now);
}

void PmsSide::Process(const pms::Instant& now) {
  for (const pms::LinkEvent& event : link_.TakeEvents()) {
    switch (event.kind) {
      case pms::LinkEvent::Kind::kAlive:
        ++alive_;
        if (aliveAtMs_ < 0) aliveAtMs_ = now.ms;
        print_(Stamp(now) + " link alive");
        break;
      case pms::LinkEvent::Kind::kDown:
        print_(Stamp(now) + " link down: " + event.text);
        break;
      case pms::LinkEvent::Kind::kBadFrame:
        print_(Stamp(now) + " bad frame: " + event.text);
        break;
      case pms::LinkEvent::Kind::kRecord:
        print_(Stamp(now) + " > " + pms::Encode(event.record));
        OnRecord(event.record, now);
        break;
      case pms::LinkEvent::Kind::kDelivered:
        break;
    }
  }
}

void PmsSide::Send(pms::Record record, const pms::Instant& now) {
  record.Set("DA", pms::FormatDate(now.local));
  if (!record.Has("TI")) record.Set("TI", pms::FormatTime(now.local));
  if (link_.Send(record, now) != 0) print_(Stamp(now) + " < " + pms::Encode(record));
}

pms::Record PmsSide::GuestRecord(const std::string& type, const std::string& room) const {
  pms::Record record{type, {}};
  record.Set("RN", room);
  const auto guest = guests_.find(room);
  if (guest == guests_.end()) return record;
  record.Set("G#", guest->second.reservation);
  if (type != "GO") {
    record.Set("GN", pms::Convert(guest->second.name, "UTF-8", options_.charset).value_or("?"));
    if (!guest->second.language.empty()) record.Set("GL", guest->second.language);
  }
  return record;
}

void PmsSide::Play(const Step& step, const pms::Instant& now) {
  const auto& a = step.args;
  if (step.action == "GI") {
    guests_[a[0]] = Guest{a[1], a.size() > 2 ? a[2] : "", a.size() > 3 ? a[3] : ""};
    Send(GuestRecord("GI", a[0]), now);
  } else if (step.action == "GO") {
    pms::Record go = GuestRecord("GO", a[0]);
    guests_.erase(a[0]);
    Send(go, now);
  } else if (step.action == "GC") {
    const auto old = guests_.find(a[1]);
    if (old == guests_.end()) return;
    guests_[a[0]] = old->second;
    guests_.erase(a[1]);
    pms::Record gc = GuestRecord("GC", a[0]);
    gc.Set("RO", a[1]);
    Send(gc, now);
  } else if (step.action == "GN") {
    auto& guest = guests_[a[0]];
    guest.name = a[1];
    if (a.size() > 2) guest.language = a[2];
    Send(GuestRecord("GC", a[0]), now);
  } else if (step.action == "WR" || step.action == "WC") {
    pms::Record w{step.action, {}};
    w.Set("RN", a[0]);
    if (a.size() > 2) w.Set("DA", a[2]);
    w.Set("TI", a[1].size() == 4 ? a[1] + "00" : a[1]);
    if (link_.Send(w, now) != 0) print_(Stamp(now) + " < " + pms::Encode(w));
  } else if (step.action == "DS") {
    Swap(now);
  }
}

void PmsSide::OnRecord(const pms::Record& record, const pms::Instant& now) {
  if (record.type == "PS") {
    Posting(record, now);
  } else if (record.type == "DR") {
    Swap(now);
  }
}

void PmsSide::Posting(const pms::Record& record, const pms::Instant& now) {
  const std::string number = record.Value("P#");
  const auto seen = byNumber_.find(number);
  std::string answer;
  if (seen != byNumber_.end()) {
    // The same P# again: the same posting, answered as before.
    LedgerLine& line = ledger_[seen->second];
    ++line.copies;
    answer = line.answer;
  } else {
    const bool guestIn = guests_.count(record.Value("RN")) != 0;
    std::uniform_real_distribution<double> share(0, 1);
    answer = !guestIn ? "NG" : share(random_) < options_.refuseShare ? options_.refuseCode : "OK";
    byNumber_[number] = ledger_.size();
    ledger_.push_back(
        LedgerLine{number, record.Value("RN"), record.Value("TA"), record.Value("DD"), answer, 1});
  }
  pms::Record pa{"PA", {}};
  pa.Set("RN", record.Value("RN")).Set("P#", number).Set("AS", answer);
  if (answer != "OK") pa.Set("CT", answer == "NG" ? "guest not found" : "posting refused");
  Send(pa, now);
}

void PmsSide::Swap(const pms::Instant& now) {
  Send(pms::Record{"DS", {}}, now);
  for (const auto& [room, guest] : guests_) {
    pms::Record gi = GuestRecord("GI", room);
    gi.Set("SF", "");
    Send(gi, now);
  }
  Send(pms::Record{"DE", {}}, now);
}

std::vector<std::string> PmsSide::Summary() const {
  std::vector<std::string> lines;
  int refused = 0, copies = 0;
  lines.push_back("ledger: P#, room, TA, DD, answer");
  for (const LedgerLine& line : ledger_) {
    lines.push_back("  " + line.number + " " + line.room + " " +
                    (line.amount.empty() ? "-" : line.amount) + " " +
                    (line.dialled.empty() ? "-" : line.dialled) + " " + line.answer +
                    (line.copies > 1 ? " (seen " + std::to_string(line.copies) + " times)" : ""));
    if (line.answer != "OK") ++refused;
    copies += line.copies - 1;
  }
  lines.push_back(
      "postings: " + std::to_string(ledger_.size()) + ", refused: " + std::to_string(refused) +
      ", repeated P#: " + std::to_string(copies) + ", link starts: " + std::to_string(alive_));
  return lines;
}

}  // namespace pbx::pmssim
