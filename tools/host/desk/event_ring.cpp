// SPDX-License-Identifier: Apache-2.0
#include "host/desk/event_ring.h"

#include <charconv>

namespace pbx::host {

// Keeps the newest events as finished Server-Sent Events text, so that streams copy and never
// format. Publish numbers and stores, Start turns a Last-Event-ID into a position, CopyFrom
// delivers from there. Nothing here locks; callers must.
EventRing::EventRing(std::size_t capacity, std::string run)
    : capacity_(capacity == 0 ? 1 : capacity), run_(std::move(run)) {}

void EventRing::Publish(const std::string& name, const std::string& data) {
  const std::uint64_t seq = next_++;
  entries_.push_back({seq, "id: " + run_ + "." + std::to_string(seq) + "\nevent: " + name +
                               "\ndata: " + data + "\n\n"});
  if (entries_.size() > capacity_) entries_.pop_front();
}

std::uint64_t EventRing::Start(const std::string& lastEventId, bool& reload) const {
  reload = false;
  const std::uint64_t fromNow = next_;
  if (lastEventId.empty()) return fromNow;
  reload = true;
  const std::size_t dot = lastEventId.rfind('.');
  if (dot == std::string::npos || lastEventId.compare(0, dot, run_) != 0 || dot != run_.size())
    return fromNow;
  std::uint64_t seen = 0;
  const char* first = lastEventId.data() + dot + 1;
  const char* last = lastEventId.data() + lastEventId.size();
  const auto [end, error] = std::from_chars(first, last, seen);
  if (error != std::errc() || end != last || seen >= next_) return fromNow;
  // Everything after `seen` must still be held.
  const std::uint64_t oldest = entries_.empty() ? next_ : entries_.front().seq;
  // With 5 to 9 held, a board that saw 4 resumes at 5; one that saw 3 has lost 4 and reloads.
  if (seen + 1 < oldest) return fromNow;
  reload = false;
  return seen + 1;
}

void EventRing::CopyFrom(std::uint64_t& next, std::string& out) const {
  if (entries_.empty() || next >= next_) return;
  // Numbers in the ring are consecutive, so the distance from the front is the index; a stream
  // that fell behind starts at the oldest.
  std::size_t index = next <= entries_.front().seq ? 0 : next - entries_.front().seq;
  for (; index < entries_.size(); ++index)
    out += entries_[index].text;
  next = next_;
}

}  // namespace pbx::host
