// SPDX-License-Identifier: Apache-2.0
#include "pms/link.h"

#include <algorithm>
#include <utility>

namespace pbx::pms {
namespace {

bool IsLinkType(std::string_view type) {
  return type == "LS" || type == "LD" || type == "LR" || type == "LA" || type == "LE";
}

// Fields a record keeps whatever the peer's layout says: without them an answer
// cannot be matched to what it answers.
bool IsKeyField(std::string_view id) {
  return id == "RN" || id == "P#" || id == "AS" || id == "DA" || id == "TI";
}

Record Stamped(const std::string& type, const Instant& now) {
  Record record{type, {}};
  record.Set("DA", FormatDate(now.local)).Set("TI", FormatTime(now.local));
  return record;
}

}  // namespace

std::optional<RecordLayout> ReadLinkRecord(const Record& lr) {
  RecordLayout layout;
  for (const Field& field : lr.fields) {
    if (field.id == "RI" || field.id == "RT") {
      layout.type = field.value;
    } else if (field.id == "FL") {
      for (std::size_t at = 0; at + 2 <= field.value.size(); at += 2) {
        layout.fields.push_back(field.value.substr(at, 2));
      }
    } else if (field.value.empty()) {
      layout.fields.push_back(field.id);
    }
  }
  if (layout.type.size() != 2) return std::nullopt;
  return layout;
}

Record LinkRecordOf(const RecordLayout& layout) {
  std::string ids;
  for (const std::string& field : layout.fields)
    ids += field;
  Record lr{"LR", {}};
  lr.Set("RI", layout.type).Set("FL", ids);
  return lr;
}

std::vector<RecordLayout> InterfaceLayouts() {
  return {
      {"GI", {"RN", "G#", "GN", "GL", "GS", "SF", "DA", "TI"}},
      {"GO", {"RN", "G#", "GS", "SF", "DA", "TI"}},
      {"GC", {"RN", "RO", "G#", "GN", "GL", "GS", "DA", "TI"}},
      {"WR", {"RN", "DA", "TI"}},
      {"WC", {"RN", "DA", "TI"}},
      {"WA", {"RN", "DA", "TI", "AS"}},
      {"PS", {"RN", "G#", "P#", "DA", "TI", "DU", "DD", "MP", "PT", "TA", "SO", "MA", "M#"}},
      {"PA", {"RN", "P#", "AS", "CT", "DA", "TI"}},
      {"RE", {"RN", "RS", "DA", "TI"}},
      {"DR", {"DA", "TI"}},
      {"DS", {"DA", "TI"}},
      {"DE", {"DA", "TI"}},
      {"NS", {"DA", "TI"}},
      {"NE", {"DA", "TI"}},
  };
}

Link::Link(LinkSettings settings)
    : settings_(std::move(settings)), decoder_(FrameOptions{settings_.checksum}) {}

void Link::Event(LinkEvent::Kind kind, std::string text, Record record, std::uint64_t tag) {
  events_.push_back(LinkEvent{kind, std::move(record), std::move(text), tag});
}

void Link::Connected(const Instant& now) {
  decoder_.Reset();
  output_.clear();
  pending_.clear();
  taken_.clear();
  queue_.clear();
  inFlight_.reset();
  peerLayouts_.clear();
  state_ = LinkState::kStarting;
  sentOurLa_ = false;
  startedMs_ = now.ms;
  lastHeardMs_ = now.ms;
  lastSentMs_ = now.ms;
  if (settings_.weStart) StartSequence(now);
}

void Link::Disconnected(const Instant&) {
  if (state_ == LinkState::kClosed) return;
  Down("the connection closed", LinkState::kClosed);
}

void Link::Down(const std::string& why, LinkState next) {
  const bool wasAlive = state_ == LinkState::kAlive;
  state_ = next;
  sentOurLa_ = false;
  queue_.clear();
  inFlight_.reset();
  pending_.clear();
  if (next == LinkState::kClosed) output_.clear();
  if (wasAlive || next == LinkState::kClosed) Event(LinkEvent::Kind::kDown, why);
}

// Our own start: LS, and for the interface system its description at once.
void Link::StartSequence(const Instant& now) {
  state_ = LinkState::kStarting;
  startedMs_ = now.ms;
  sentOurLa_ = false;
  SendLink("LS", now);
  if (settings_.role == LinkRole::kInterface) SendDescription(now);
}

void Link::SendDescription(const Instant& now) {
  Record ld = Stamped("LD", now);
  ld.Set("V#", settings_.version).Set("IF", settings_.family);
  Queue(Encode(ld), 0, now);
  for (const RecordLayout& layout : settings_.layouts)
    Queue(Encode(LinkRecordOf(layout)), 0, now);
  SendLink("LA", now);
  sentOurLa_ = true;
}

void Link::SendLink(const std::string& type, const Instant& now) {
  Queue(Encode(Stamped(type, now)), 0, now);
}

void Link::Queue(const std::string& text, std::uint64_t tag, const Instant& now) {
  Outgoing out{EncodeFrame(text, FrameOptions{settings_.checksum}), tag};
  if (!settings_.ackNak) {
    output_ += out.frame;
    if (tag != 0) pending_.push_back(tag);
    lastSentMs_ = now.ms;
    return;
  }
  queue_.push_back(std::move(out));
  Pump(now);
}

// ACK/NAK mode: the next frame goes once the last one was answered.
void Link::Pump(const Instant& now) {
  if (inFlight_ || queue_.empty()) return;
  inFlight_ = std::move(queue_.front());
  queue_.pop_front();
  inFlightRetries_ = 0;
  inFlightSentMs_ = now.ms;
  lastSentMs_ = now.ms;
  output_ += inFlight_->frame;
}

std::uint64_t Link::Send(const Record& record, const Instant& now) {
  if (state_ != LinkState::kAlive) return 0;
  const std::uint64_t tag = nextTag_++;
  Queue(Encode(Laid(record)), tag, now);
  return tag;
}

void Link::End(const Instant& now) {
  if (state_ == LinkState::kClosed) return;
  const std::string frame =
      EncodeFrame(Encode(Stamped("LE", now)), FrameOptions{settings_.checksum});
  Down("the link was ended here", LinkState::kClosed);
  output_ += frame;
}

// The peer's layout for the type decides the order and which fields go; the key
// fields always go. Without a layout the record goes as built.
Record Link::Laid(const Record& record) const {
  const auto layout = peerLayouts_.find(record.type);
  if (layout == peerLayouts_.end()) return record;
  Record laid{record.type, {}};
  for (const std::string& id : layout->second) {
    if (const auto value = record.Get(id)) laid.Set(id, *value);
  }
  for (const Field& field : record.fields) {
    if (IsKeyField(field.id) && !laid.Has(field.id)) laid.Set(field.id, field.value);
  }
  return laid;
}

bool Link::PeerWants(std::string_view type) const {
  return peerLayouts_.empty() || peerLayouts_.count(std::string(type)) != 0;
}

std::string Link::TakeOutput() {
  std::string out;
  out.swap(output_);
  taken_.insert(taken_.end(), pending_.begin(), pending_.end());
  pending_.clear();
  return out;
}

void Link::Written() {
  for (const std::uint64_t tag : taken_)
    Event(LinkEvent::Kind::kDelivered, {}, {}, tag);
  taken_.clear();
}

std::vector<LinkEvent> Link::TakeEvents() {
  std::vector<LinkEvent> events;
  events.swap(events_);
  return events;
}

void Link::Receive(std::string_view bytes, const Instant& now) {
  if (state_ == LinkState::kClosed) return;
  for (const char c : bytes) {
    const FrameEventKind kind = decoder_.Feed(static_cast<std::uint8_t>(c));
    if (kind == FrameEventKind::kNone) continue;
    lastHeardMs_ = now.ms;
    switch (kind) {
      case FrameEventKind::kFrame:
        OnFrame(decoder_.record(), now);
        break;
      case FrameEventKind::kBadFrame:
        Event(LinkEvent::Kind::kBadFrame, std::string(Describe(decoder_.error())));
        if (settings_.ackNak) output_ += static_cast<char>(kNak);
        break;
      case FrameEventKind::kAck:
        if (settings_.ackNak && inFlight_) {
          if (inFlight_->tag != 0) Event(LinkEvent::Kind::kDelivered, {}, {}, inFlight_->tag);
          inFlight_.reset();
          Pump(now);
        }
        break;
      case FrameEventKind::kNak:
        if (settings_.ackNak && inFlight_) {
          if (++inFlightRetries_ > settings_.ackRetries) {
            Down("the peer refused a frame " + std::to_string(inFlightRetries_) + " times",
                 LinkState::kClosed);
            return;
          }
          inFlightSentMs_ = now.ms;
          output_ += inFlight_->frame;
        }
        break;
      case FrameEventKind::kNone:
        break;
    }
    if (state_ == LinkState::kClosed) return;
  }
}

void Link::OnFrame(const std::string& text, const Instant& now) {
  const Parsed parsed = Parse(text);
  if (!parsed.record) {
    Event(LinkEvent::Kind::kBadFrame, std::string(Describe(parsed.error)) + ": " + text);
    if (settings_.ackNak) output_ += static_cast<char>(kNak);
    return;
  }
  if (settings_.ackNak) output_ += static_cast<char>(kAck);
  if (IsLinkType(parsed.record->type)) {
    OnLinkRecord(*parsed.record, now);
  } else {
    Event(LinkEvent::Kind::kRecord, {}, *parsed.record);
  }
}

void Link::OnLinkRecord(const Record& record, const Instant& now) {
  const std::string& type = record.type;
  if (type == "LE") {
    Down("the peer ended the link", LinkState::kClosed);
    return;
  }
  if (type == "LS") {
    // The peer starts (again): a link that was alive is down until the new start
    // is complete; what the peer announced before no longer holds.
    Down("the peer started the link again", LinkState::kStarting);
    peerLayouts_.clear();
    startedMs_ = now.ms;
    if (settings_.role == LinkRole::kInterface) SendDescription(now);
    return;
  }
  if (type == "LD") return;
  if (type == "LR") {
    ReadLayout(record);
    return;
  }
  // LA.
  if (state_ == LinkState::kAlive) return;  // a keep-alive, never answered
  if (settings_.role == LinkRole::kPms) {
    SendLink("LA", now);
    GoAlive();
  } else if (sentOurLa_) {
    GoAlive();
  } else {
    // An LA before any LS: the peer expects our description.
    SendDescription(now);
  }
}

void Link::ReadLayout(const Record& record) {
  if (const auto layout = ReadLinkRecord(record)) peerLayouts_[layout->type] = layout->fields;
}

void Link::GoAlive() {
  state_ = LinkState::kAlive;
  Event(LinkEvent::Kind::kAlive);
}

void Link::Tick(const Instant& now) {
  if (state_ == LinkState::kClosed) return;
  if (now.ms - lastHeardMs_ >= static_cast<std::int64_t>(settings_.silenceSeconds) * 1000) {
    Down("nothing heard from the peer for " + std::to_string(settings_.silenceSeconds) + " s",
         LinkState::kClosed);
    return;
  }
  if (settings_.ackNak && inFlight_ && now.ms - inFlightSentMs_ >= settings_.ackTimeoutMs) {
    if (++inFlightRetries_ > settings_.ackRetries) {
      Down("no ACK for a frame", LinkState::kClosed);
      return;
    }
    inFlightSentMs_ = now.ms;
    output_ += inFlight_->frame;
  }
  if (state_ == LinkState::kStarting &&
      now.ms - startedMs_ >= static_cast<std::int64_t>(settings_.startWaitSeconds) * 1000) {
    StartSequence(now);
    return;
  }
  if (state_ == LinkState::kAlive &&
      now.ms - lastSentMs_ >= static_cast<std::int64_t>(settings_.keepAliveSeconds) * 1000) {
    SendLink("LA", now);
  }
}

std::optional<std::int64_t> Link::NextDeadline() const {
  if (state_ == LinkState::kClosed) return std::nullopt;
  std::int64_t next = lastHeardMs_ + static_cast<std::int64_t>(settings_.silenceSeconds) * 1000;
  if (state_ == LinkState::kStarting) {
    next =
        std::min(next, startedMs_ + static_cast<std::int64_t>(settings_.startWaitSeconds) * 1000);
  } else {
    next =
        std::min(next, lastSentMs_ + static_cast<std::int64_t>(settings_.keepAliveSeconds) * 1000);
  }
  if (inFlight_) next = std::min(next, inFlightSentMs_ + settings_.ackTimeoutMs);
  return next;
}

}  // namespace pbx::pms
