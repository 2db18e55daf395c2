// SPDX-License-Identifier: Apache-2.0
// The last events of the desk, each with its id, so that a board that reconnects
// with its Last-Event-ID gets what it missed. An id is "RUN.SEQ": a board of an
// earlier run, or one further behind than the ring holds, is told to reload.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace pbx::host {

class EventRing {
 public:
  EventRing(std::size_t capacity, std::string run);

  // Adds an event (its name and one line of JSON) with the next id.
  void Publish(const std::string& name, const std::string& data);

  // The sequence number a stream starts at: after the Last-Event-ID when the ring
  // still holds what follows it, else after the newest (empty: a new board).
  // reload: the board has missed events and must fetch its state once.
  std::uint64_t Start(const std::string& lastEventId, bool& reload) const;

  // The Server-Sent Events text of the events from `next` on, appended to out;
  // next moves past them.
  void CopyFrom(std::uint64_t& next, std::string& out) const;

  std::uint64_t newest() const { return next_ - 1; }

 private:
  struct Entry {
    std::uint64_t seq;
    std::string text;
  };
  std::size_t capacity_;
  std::string run_;
  std::uint64_t next_ = 1;
  std::deque<Entry> entries_;
};

}  // namespace pbx::host
