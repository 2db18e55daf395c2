// SPDX-License-Identifier: Apache-2.0
// Postings: a PS for each call of a guest's stay, one outstanding at a time, done
// only when its PA says so; and the other records for the PMS (WA, RE), which go
// in the order they were made.
#include <cstdlib>

#include "pms/charset.h"
#include "pms/engine.h"

namespace pbx::pms {
namespace {

// P# as a number: some PMS products pad it with zeros.
std::optional<std::uint32_t> PostingNumber(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

void Engine::Hold(Posting posting, const std::string& why) {
  posting.state = PostingState::kHeld;
  posting.answer = why;
  store_.AddPosting(posting);
  Emit(EngineEvent::Kind::kHeld, posting.room, "not posted: " + why);
}

// A call is posted to the guest whose stay it was made in; one made while no
// guest was in the room, or before the present guest's check-in, is kept and shown
// but never posted: it would land on the wrong folio.
void Engine::Call(const CallData& call, const Instant& now) {
  Posting posting;
  posting.room = RoomOf(call.extension);
  posting.when = call.start;
  posting.durationSeconds = call.durationSeconds;
  posting.dialled = call.dialled;
  posting.pulses = call.pulses;
  posting.amount = call.amount;
  const std::optional<GuestStay> guest = store_.Guest(posting.room);
  if (!guest) {
    Hold(posting, "no guest in the room");
  } else if (SecondsOf(call.start) < SecondsOf(guest->since)) {
    Hold(posting, "made before the guest's check-in");
  } else {
    posting.reservation = guest->reservation;
    store_.AddPosting(posting);
  }
  Pump(now);
}

void Engine::RoomStatus(const std::string& extension, const std::string& status1,
                        const std::string& status2, const Instant& now) {
  const std::string room = RoomOf(extension);
  const std::string both = status1 + "/" + status2;
  const RoomStatusRule* rule = nullptr;
  for (const RoomStatusRule& candidate : settings_.roomStatus) {
    if (candidate.code == both) {
      rule = &candidate;
      break;
    }
    if (!rule && candidate.code == status1) rule = &candidate;
  }
  if (!rule) {
    Emit(EngineEvent::Kind::kIgnored, room, "room status " + both + " has no rule");
    return;
  }
  if (rule->kind == RoomStatusRule::Kind::kMaid) {
    Record re{"RE", {}};
    re.Set("RN", room).Set("RS", rule->value);
    re.Set("DA", FormatDate(now.local)).Set("TI", FormatTime(now.local));
    store_.AddOutbound(re);
  } else {
    Posting posting;
    posting.room = room;
    posting.when = now.local;
    posting.article = rule->value;
    posting.quantity = rule->quantity;
    posting.amount = rule->amount;
    if (const auto guest = store_.Guest(room)) {
      posting.reservation = guest->reservation;
      store_.AddPosting(posting);
    } else {
      Hold(posting, "no guest in the room");
    }
  }
  Pump(now);
}

Record Engine::PostingRecord(const Posting& posting) const {
  Record ps{"PS", {}};
  ps.Set("RN", posting.room);
  if (!posting.reservation.empty()) ps.Set("G#", posting.reservation);
  ps.Set("P#", std::to_string(posting.number));
  ps.Set("DA", FormatDate(posting.when)).Set("TI", FormatTime(posting.when));
  if (posting.article.empty()) {
    ps.Set("PT", settings_.postingTypeCall);
    ps.Set("DU", FormatDuration(posting.durationSeconds, settings_.duration));
    ps.Set("DD", posting.dialled);
    ps.Set("MP", std::to_string(posting.pulses));
  } else {
    ps.Set("PT", settings_.postingTypeMinibar);
    ps.Set("MA", posting.article).Set("M#", std::to_string(posting.quantity));
  }
  if (posting.amount) ps.Set("TA", std::to_string(*posting.amount));
  if (!settings_.salesOutlet.empty()) ps.Set("SO", settings_.salesOutlet);
  return ps;
}

void Engine::SendPosting(const Instant& now) {
  if (outstanding_) {
    if (!outstandingWarned_ &&
        now.ms - outstandingSinceMs_ >= settings_.answerWarnSeconds * 1000LL) {
      outstandingWarned_ = true;
      Emit(EngineEvent::Kind::kWaiting, "", "a posting waits for its answer");
    }
    return;
  }
  if (nightAudit_ || now.ms < retryAtMs_ || !sink_.Wants("PS")) return;
  std::optional<Posting> posting = store_.NextPosting();
  if (!posting) return;
  // The number is given once, on the first send, and kept for every resend: the
  // PMS tells a copy from a new posting by it.
  if (posting->number == 0) posting->number = store_.TakePostingNumber();
  posting->state = PostingState::kSent;
  ++posting->tries;
  store_.UpdatePosting(*posting);
  if (sink_.Send(PostingRecord(*posting)) == 0) return;
  outstanding_ = posting->id;
  outstandingSinceMs_ = now.ms;
  outstandingWarned_ = false;
}

void Engine::PostingAnswer(const Record& record, const Instant& now) {
  std::optional<Posting> posting = outstanding_ ? store_.NextPosting() : std::nullopt;
  if (!posting || posting->id != *outstanding_) {
    Emit(EngineEvent::Kind::kIgnored, record.Value("RN"), "a PA for no posting waiting");
    return;
  }
  // The PA names its posting by P#; PMS products that leave P# out name the room.
  const bool matches = record.Has("P#") ? PostingNumber(record.Value("P#")) == posting->number
                                        : record.Value("RN") == posting->room;
  const std::string status = record.Value("AS");
  if (!matches || status.empty()) {
    Emit(EngineEvent::Kind::kIgnored, record.Value("RN"),
         matches ? "a PA without an answer status" : "a PA for another posting");
    return;
  }
  outstanding_.reset();
  posting->answer = status;
  posting->answerText = Convert(record.Value("CT"), settings_.pmsCharset, "UTF-8").value_or("");
  if (status == "OK") {
    posting->state = PostingState::kPosted;
    Emit(EngineEvent::Kind::kPosted, posting->room,
         "posted, P# " + std::to_string(posting->number));
  } else if (status == "RY") {
    retryAtMs_ = now.ms + settings_.retrySeconds * 1000LL;
  } else {
    posting->state = PostingState::kRefused;
    // The PMS's own text stays with the posting (the desk shows it): it may name the guest,
    // and events go to the operator log and the journal.
    Emit(EngineEvent::Kind::kRefused, posting->room,
         "refused " + status + ", P# " + std::to_string(posting->number));
  }
  store_.UpdatePosting(*posting);
}

void Engine::SendOutbound() {
  for (const auto& [id, record] : store_.Outbound()) {
    if (outboundSent_.count(id) != 0) continue;
    if (!sink_.Wants(record.type)) {
      // The PMS announced its records and this type is not among them.
      store_.RemoveOutbound(id);
      Emit(EngineEvent::Kind::kIgnored, record.Value("RN"),
           "a " + record.type + " dropped: the PMS does not take it");
      continue;
    }
    const std::uint64_t tag = sink_.Send(record);
    if (tag == 0) return;
    outboundInFlight_[tag] = id;
    outboundSent_.insert(id);
  }
}

void Engine::Delivered(std::uint64_t tag) {
  const auto found = outboundInFlight_.find(tag);
  if (found == outboundInFlight_.end()) return;
  store_.RemoveOutbound(found->second);
  outboundSent_.erase(found->second);
  outboundInFlight_.erase(found);
}

}  // namespace pbx::pms
