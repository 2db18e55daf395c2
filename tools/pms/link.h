// SPDX-License-Identifier: Apache-2.0
// The link layer of the PMS interface as a state machine fed from outside: bytes
// in, records and events out; records to send in, bytes out; time passed in by
// the caller. No socket, no thread, no clock inside.
//
// The start: one side sends LS; the interface system (the telephone side) answers
// with LD, one LR per record type it exchanges, and LA; the PMS answers LA and the
// link is alive. Which side sends LS first is a setting, and either side copes with
// the other order. Once alive, an LA is a keep-alive: each side sends one when it
// has sent nothing for the keep-alive interval, and no LA is answered with an LA.
// An LS while alive is the peer starting again; LE ends the link.
//
// With the ACK/NAK answer on, every frame is answered by one byte, and frames go
// one at a time: the next leaves when the last was ACKed. A NAK or a missing ACK
// sends the frame again, a few times, then the link is given up.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pms/clock.h"
#include "pms/frame.h"
#include "pms/record.h"

namespace pbx::pms {

// The interface system (pbxhost) describes itself with LD and LR; the PMS only
// answers. pbxpmssim plays the PMS.
enum class LinkRole { kInterface, kPms };

// One record type this side exchanges, as its LR announces it.
struct RecordLayout {
  std::string type;
  std::vector<std::string> fields;
};

struct LinkSettings {
  LinkRole role = LinkRole::kInterface;
  bool weStart = false;   // send LS on connecting instead of waiting for the peer's
  bool ackNak = false;    // the single-byte answer to every frame
  bool checksum = false;  // a checksum byte after ETX
  int keepAliveSeconds = 60;
  // No frame nor answer byte from the peer for this long: the link is down.
  int silenceSeconds = 180;
  // Not alive this long after connecting or starting: start again with our own LS.
  int startWaitSeconds = 10;
  int ackTimeoutMs = 2000;
  int ackRetries = 3;
  std::string version = "1.0";        // LD V#
  std::string family = "PB";          // LD IF: the interface family, PB a telephone system
  std::vector<RecordLayout> layouts;  // our LR records (role kInterface)
};

enum class LinkState { kClosed, kStarting, kAlive };

struct LinkEvent {
  enum class Kind {
    kAlive,      // the start is complete
    kDown,       // the link is no longer alive; text says why
    kRecord,     // a business record from the peer
    kBadFrame,   // a frame or record that could not be read; text says why
    kDelivered,  // the business record sent with this tag left (ACKed, or written)
  };
  Kind kind = Kind::kRecord;
  Record record;
  std::string text;
  std::uint64_t tag = 0;
};

class Link {
 public:
  explicit Link(LinkSettings settings);

  // A connection was made: start as the settings say.
  void Connected(const Instant& now);
  // The connection is gone (closed by either side, or failed).
  void Disconnected(const Instant& now);
  void Receive(std::string_view bytes, const Instant& now);
  void Tick(const Instant& now);
  // A business record for the peer, laid out as the peer's LR for its type asks;
  // only while alive (returns 0 otherwise). The tag comes back in kDelivered.
  std::uint64_t Send(const Record& record, const Instant& now);
  // Sends LE; the link is closed.
  void End(const Instant& now);

  // The bytes to write now. Written() says they went out whole.
  std::string TakeOutput();
  void Written();
  std::vector<LinkEvent> TakeEvents();

  LinkState state() const { return state_; }
  bool alive() const { return state_ == LinkState::kAlive; }
  // The peer's LR records of the current start, by record type.
  const std::map<std::string, std::vector<std::string>>& peerLayouts() const {
    return peerLayouts_;
  }
  // The peer takes this record type: it announced it, or announced nothing.
  bool PeerWants(std::string_view type) const;
  // When Tick next has something to do.
  std::optional<std::int64_t> NextDeadline() const;
  const LinkSettings& settings() const { return settings_; }

 private:
  struct Outgoing {
    std::string frame;
    std::uint64_t tag = 0;  // 0 for link records
  };

  void StartSequence(const Instant& now);
  void SendDescription(const Instant& now);
  void SendLink(const std::string& type, const Instant& now);
  void Queue(const std::string& text, std::uint64_t tag, const Instant& now);
  void Pump(const Instant& now);
  void OnFrame(const std::string& text, const Instant& now);
  void OnLinkRecord(const Record& record, const Instant& now);
  void ReadLayout(const Record& record);
  void GoAlive();
  void Down(const std::string& why, LinkState next);
  void Event(LinkEvent::Kind kind, std::string text = {}, Record record = {},
             std::uint64_t tag = 0);
  Record Laid(const Record& record) const;

  LinkSettings settings_;
  FrameDecoder decoder_;
  LinkState state_ = LinkState::kClosed;
  bool sentOurLa_ = false;  // our LA of this start has gone out
  std::int64_t startedMs_ = 0;
  std::int64_t lastSentMs_ = 0;
  std::int64_t lastHeardMs_ = 0;
  std::map<std::string, std::vector<std::string>> peerLayouts_;
  std::string output_;
  std::vector<std::uint64_t> taken_;    // tags in the output taken, not yet written
  std::vector<std::uint64_t> pending_;  // tags in output_ not yet taken
  std::deque<Outgoing> queue_;          // ACK/NAK mode: frames after the one in flight
  std::optional<Outgoing> inFlight_;
  std::int64_t inFlightSentMs_ = 0;
  int inFlightRetries_ = 0;
  std::uint64_t nextTag_ = 1;
  std::vector<LinkEvent> events_;
};

// Reads an LR in either of the forms found in the field: "LR|RIGI|FLRNG#GN|" (the
// record id in RI, the field ids run together in FL) or "LR|RTGI|RN|G#|GN|" (the
// id in RT, each field id an empty field of its own).
std::optional<RecordLayout> ReadLinkRecord(const Record& lr);
Record LinkRecordOf(const RecordLayout& layout);

// The interface system's LR records: every record type the engine sends or takes,
// with its fields.
std::vector<RecordLayout> InterfaceLayouts();

}  // namespace pbx::pms
