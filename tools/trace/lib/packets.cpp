// SPDX-License-Identifier: Apache-2.0
#include "packets.h"

#include <algorithm>
#include <cstdio>

#include "frame/frame.h"
#include "sim/lib/records.h"

namespace pbxtrace {

namespace {

namespace type = pbxsim::type;

constexpr size_t kTypeOffset = 14;  // preamble 7, start byte, LM 2, LM_NEG 2, block bytes 2
constexpr size_t kBodyOffset = 12;
constexpr size_t kCaptureLimit = 1024;
constexpr uint8_t kMask = '*';

struct TypeName {
  uint8_t type;
  Direction direction;
  const char* kind;
  const char* name;
};

// Every packet type of the protocol, by the side that sends it.
constexpr TypeName kTypeNames[] = {
    {type::kAck, Direction::kReceived, "ack", "ACK"},
    {type::kNack, Direction::kReceived, "nack", "NACK"},
    {type::kErr, Direction::kReceived, "err", "ERR"},
    {type::kNoRecords, Direction::kReceived, "no-records", "no new records"},
    {type::kCallRecord, Direction::kReceived, "call-record", "call record"},
    {type::kClassReport, Direction::kReceived, "class-report", "class report"},
    {type::kAlarm, Direction::kReceived, "alarm", "alarm"},
    {type::kRoomStatus, Direction::kReceived, "room-status", "room status"},
    {type::kWakeupStatus, Direction::kReceived, "wakeup-status", "wake-up status"},
    {type::kAlarmSecondForm, Direction::kReceived, "alarm", "alarm (second form)"},
    {type::kCollectPlease, Direction::kReceived, "records-waiting", "records waiting"},
    {type::kLetterUpperI, Direction::kReceived, "letter", "letter I"},
    {type::kLetterLowerI, Direction::kReceived, "letter", "letter i"},
    {type::kAck, Direction::kTransmitted, "ack", "ACK"},
    {type::kNack, Direction::kTransmitted, "nack", "NACK"},
    {type::kErr, Direction::kTransmitted, "err", "ERR"},
    {type::kCollect, Direction::kTransmitted, "collect", "collect request"},
    {type::kClassFollowUp, Direction::kTransmitted, "class-follow-up", "class follow-up"},
    {type::kClearMeter, Direction::kTransmitted, "clear-meter", "clear meter"},
    {type::kSetClass, Direction::kTransmitted, "class-set", "class set"},
    {type::kClosePhone, Direction::kTransmitted, "close", "close phone"},
    {type::kSetWakeup, Direction::kTransmitted, "wakeup-set", "wake-up set"},
    {type::kCancelWakeup, Direction::kTransmitted, "wakeup-cancel", "wake-up cancel"},
    {type::kSetClock, Direction::kTransmitted, "clock", "clock setting"},
    {type::kLogin, Direction::kTransmitted, "login", "host login"},
    {type::kLinkStart, Direction::kTransmitted, "link-start", "link start"},
    {type::kLinkEnd, Direction::kTransmitted, "link-end", "link end"},
};

std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
  return text;
}

std::string Two(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

void Name(Packet& p) {
  if (!p.type) {
    p.kind = "bad-frame";
    p.name = "frame";
    return;
  }
  for (const TypeName& t : kTypeNames) {
    if (t.type == *p.type && t.direction == p.direction) {
      p.kind = t.kind;
      p.name = t.name;
      return;
    }
  }
  p.kind = "unknown";
  p.name = "type 0x" + Hex2(*p.type);
}

std::string Digits(std::span<const uint8_t> data, size_t from, size_t count) {
  if (data.size() < from + count) return {};
  return pbxsim::UnpackDigits(data.subspan(from, count));
}

unsigned Word(std::span<const uint8_t> data, size_t low) {
  return data[low] + 256u * data[low + 1];
}

// "dd.mm.yyyy HH:MM" of the timestamp the records begin with (day, month, year low,
// year high, hour, minute), and whether it is a real date and time.
struct Stamp {
  std::string text;
  bool dateValid = false;
  bool timeValid = false;
};

Stamp StampAt(std::span<const uint8_t> data, size_t at) {
  const int day = data[at];
  const int month = data[at + 1];
  const int year = static_cast<int>(Word(data, at + 2));
  const int hour = data[at + 4];
  const int minute = data[at + 5];
  Stamp s;
  s.text = Two(day) + "." + Two(month) + "." + std::to_string(year) + " " + Two(hour) + ":" +
           Two(minute);
  // Date-times of the host's kind run from the year 100 to 9999.
  s.dateValid = year >= 100 && year <= 9999 && day >= 1 && day <= pbxsim::DaysInMonth(year, month);
  s.timeValid = hour <= 23 && minute <= 59;
  return s;
}

std::string ShortNote(size_t have, size_t want) {
  return "short record: " + std::to_string(have) + " of " + std::to_string(want) + " data bytes";
}

void Add(Packet& p, std::string name, std::string value) {
  p.fields.push_back({std::move(name), std::move(value)});
}

// Records that begin with a timestamp and carry the room in bytes 6 to 8.
bool RoomRecord(Packet& p, size_t size) {
  if (p.data.size() < size) {
    p.note = ShortNote(p.data.size(), size);
    return false;
  }
  p.extension = Digits(p.data, 6, 3);
  Add(p, "time", StampAt(p.data, 0).text);
  Add(p, "extension", p.extension);
  return true;
}

// The extension a command or a class report carries in its first three bytes.
void TakeExtension(Packet& p) {
  p.extension = Digits(p.data, 0, 3);
  Add(p, "extension", p.extension);
}

void DecodeCall(Packet& p) {
  if (p.data.size() < pbxsim::kCallRecordSize) {
    p.note = ShortNote(p.data.size(), pbxsim::kCallRecordSize);
    return;
  }
  CallFields call = DecodeCallRecord(p.data);
  p.fields = std::move(call.fields);
  p.extension = std::move(call.extension);
  p.note = std::move(call.note);
}

// A room status of 000000 is an alarm's acknowledgement, not a status.
void DecodeRoomStatus(Packet& p) {
  if (!RoomRecord(p, pbxsim::kRoomStatusSize)) return;
  const std::string status = Digits(p.data, 10, 3);
  if (status == "000000") {
    p.kind = "alarm-ack";
    p.name = "alarm acknowledgement";
    return;
  }
  Add(p, "status", status.substr(0, 3) + "-" + (status.size() > 3 ? status.substr(3) : ""));
}

void DecodeClassReport(Packet& p) {
  if (p.data.size() < pbxsim::kClassReportSize) {
    p.note = ShortNote(p.data.size(), pbxsim::kClassReportSize);
    return;
  }
  TakeExtension(p);
  Add(p, "class", std::to_string(p.data[17]));
}

// What the exchange sends.
void DecodeReceived(Packet& p) {
  const std::span<const uint8_t> d = p.data;
  switch (*p.type) {
    case type::kCallRecord:
      DecodeCall(p);
      return;
    case type::kAlarm:
      if (RoomRecord(p, pbxsim::kAlarmSize)) Add(p, "alarm", std::to_string(d[10]));
      return;
    case type::kAlarmSecondForm:
      // The driver takes the second form as alarm number 0, whatever byte 10 holds.
      if (RoomRecord(p, pbxsim::kAlarmSize)) Add(p, "alarm", "0");
      return;
    case type::kWakeupStatus:
      if (RoomRecord(p, pbxsim::kWakeupStatusSize)) {
        Add(p, "status", std::to_string(d[10]) + (d[10] == 3 ? " (answered)" : ""));
      }
      return;
    case type::kRoomStatus:
      DecodeRoomStatus(p);
      return;
    case type::kClassReport:
      DecodeClassReport(p);
      return;
    default:
      return;
  }
}

// What the host sends: the commands, the clock and the login.
void DecodeTransmitted(Packet& p) {
  const std::span<const uint8_t> d = p.data;
  switch (*p.type) {
    case type::kSetWakeup:
      if (d.size() >= 5) {
        TakeExtension(p);
        Add(p, "wake-up", Two(d[3]) + ":" + Two(d[4]));
      }
      return;
    case type::kSetClass:
      if (d.size() >= 4) {
        TakeExtension(p);
        Add(p, "class", std::to_string(d[3]));
      }
      return;
    case type::kCancelWakeup:
    case type::kClassFollowUp:
    case type::kClearMeter:
    case type::kClosePhone:
      if (d.size() >= 3) TakeExtension(p);
      return;
    case type::kSetClock:
      // The clock's year goes high byte first, unlike the records' years.
      if (d.size() >= 6) {
        Add(p, "clock",
            Two(d[0]) + "." + Two(d[1]) + "." + std::to_string(d[2] * 256 + d[3]) + " " +
                Two(d[4]) + ":" + Two(d[5]));
      }
      return;
    case type::kLogin:
      // The password never shows: as the trace masks it, so does the decoder.
      Add(p, "password", std::string(d.size(), '*'));
      return;
    default:
      return;
  }
}

void DecodeFields(Packet& p) {
  if (p.direction == Direction::kReceived) {
    DecodeReceived(p);
  } else {
    DecodeTransmitted(p);
  }
}

// A frame the parser took or refused: its type and data, as far as they came.
void TakeFrameBytes(Packet& p) {
  if (p.bytes.size() > kTypeOffset) {
    p.type = p.bytes[kTypeOffset];
    const size_t end = p.verdict == Verdict::kCutShort ? p.bytes.size() : p.bytes.size() - 1;
    if (end > kTypeOffset + 1)
      p.data.assign(p.bytes.begin() + kTypeOffset + 1, p.bytes.begin() + end);
  }
}

Verdict VerdictOf(pbxsim::FrameError error) {
  switch (error) {
    case pbxsim::FrameError::kStartByte:
      return Verdict::kStartByte;
    case pbxsim::FrameError::kLength:
      return Verdict::kLength;
    case pbxsim::FrameError::kLengthComplement:
      return Verdict::kLengthComplement;
    case pbxsim::FrameError::kChecksum:
      return Verdict::kChecksum;
    case pbxsim::FrameError::kBlock:
      return Verdict::kBlock;
  }
  return Verdict::kNoise;
}

uint8_t SumOf(std::span<const uint8_t> frame) {
  uint8_t sum = 0;
  for (size_t i = 8; i + 1 < frame.size(); ++i)
    sum = static_cast<uint8_t>(sum + frame[i]);
  return sum;
}

// A refused frame: the verdict, with what the driver makes of those that it reads
// otherwise than the simulator's strict parser.
void Refused(Packet& p, pbxsim::FrameError error) {
  p.verdict = VerdictOf(error);
  const auto& b = p.bytes;
  switch (p.verdict) {
    case Verdict::kStartByte:
      p.detail = "start byte " + Hex2(b.back()) + ", not 12";
      return;
    case Verdict::kLength:
      p.detail = "LM " + std::to_string(b[8] + 256 * b[9]) + ", below 4";
      return;
    case Verdict::kLengthComplement:
      p.detail = "LM " + Hex2(b[9]) + Hex2(b[8]) + ", LM_NEG " + Hex2(b[11]) + Hex2(b[10]);
      return;
    case Verdict::kChecksum: {
      const bool masked =
          p.direction == Direction::kTransmitted && b[kTypeOffset] == type::kLogin &&
          std::all_of(b.begin() + kTypeOffset + 1, b.end(), [](uint8_t x) { return x == kMask; });
      if (masked) {
        p.verdict = Verdict::kMasked;
        p.detail = "masked in the trace";
      } else {
        p.detail = "checksum " + Hex2(b.back()) + ", sum " + Hex2(SumOf(b));
      }
      break;
    }
    case Verdict::kBlock:
      if (b[kBodyOffset] == pbxsim::kBlockByte || b[kBodyOffset + 1] == pbxsim::kBlockByte) {
        // The driver takes a frame when either block byte is 01.
        p.verdict = Verdict::kWhole;
        p.detail = "block bytes " + Hex2(b[kBodyOffset]) + " " + Hex2(b[kBodyOffset + 1]);
      } else {
        p.detail = "block bytes " + Hex2(b[kBodyOffset]) + " " + Hex2(b[kBodyOffset + 1]) +
                   ", neither is 01";
      }
      break;
    default:
      return;
  }
  TakeFrameBytes(p);
}

// The bytes after the last event: a frame the read ended in, or noise.
void Tail(Packet& p, std::span<const uint8_t> tail, bool captureFull) {
  size_t run = 0;
  size_t frameAt = tail.size();
  for (size_t i = 0; i < tail.size(); ++i) {
    run = tail[i] == pbxsim::kPreambleByte ? run + 1 : 0;
    if (run == pbxsim::kPreambleLength) {
      frameAt = i + 1 - run;
      break;
    }
  }
  if (frameAt == tail.size()) {
    // No whole preamble: a run of 0xED at the very end is a preamble cut short.
    frameAt = tail.size() - run;
    if (run == 0) {
      p.verdict = Verdict::kNoise;
      p.leading = tail.size();
      p.detail = std::to_string(tail.size()) + (tail.size() == 1 ? " byte" : " bytes") +
                 ", no frame begun";
      p.kind = "noise";
      p.name = "stray bytes";
      return;
    }
  }
  p.leading = frameAt;
  p.bytes.assign(tail.begin() + static_cast<std::ptrdiff_t>(frameAt), tail.end());
  p.verdict = Verdict::kCutShort;
  const size_t after = p.bytes.size() < pbxsim::kPreambleLength ? 0 : p.bytes.size() - 7;
  if (p.bytes.size() < pbxsim::kPreambleLength) {
    p.detail = "in the preamble, " + std::to_string(p.bytes.size()) + " of 7 bytes";
  } else if (after == 0) {
    p.detail = "after the preamble";
  } else if (after == 1) {
    p.detail = "after the start byte";
  } else if (after < 5) {
    p.detail = after == 2 ? "in LM" : "in LM_NEG";
  } else {
    const unsigned lm = p.bytes[8] + 256u * p.bytes[9];
    p.detail = "after " + std::to_string(after - 5) + " of " + std::to_string(lm) + " body bytes";
  }
  if (captureFull) p.detail += "; the trace keeps only the first 1024 bytes of a read";
  TakeFrameBytes(p);
}

Packet Start(const TraceLine& line) {
  Packet p;
  p.file = line.file;
  p.line = line.number;
  p.time = line.time;
  p.when = line.when;
  p.dated = line.dated;
  p.direction = line.direction;
  return p;
}

void Finish(Packet& p) {
  if (p.kind.empty()) Name(p);
  if (p.type && (p.verdict == Verdict::kWhole || p.verdict == Verdict::kMasked ||
                 p.verdict == Verdict::kChecksum || p.verdict == Verdict::kBlock)) {
    DecodeFields(p);
  }
}

}  // namespace

bool IsAnswerType(uint8_t t) {
  return t == type::kAck || t == type::kNack || t == type::kErr;
}

std::string FrameName(Direction direction, uint8_t t) {
  Packet p;
  p.direction = direction;
  p.type = t;
  Name(p);
  return p.name;
}

bool IsBad(Verdict verdict) {
  return verdict != Verdict::kWhole && verdict != Verdict::kMasked &&
         verdict != Verdict::kLinkStartBytes;
}

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kWhole:
      return "whole";
    case Verdict::kMasked:
      return "masked";
    case Verdict::kStartByte:
      return "start byte";
    case Verdict::kLength:
      return "LM";
    case Verdict::kLengthComplement:
      return "LM_NEG";
    case Verdict::kChecksum:
      return "checksum";
    case Verdict::kBlock:
      return "block bytes";
    case Verdict::kCutShort:
      return "cut short";
    case Verdict::kNoise:
      return "noise";
    case Verdict::kLinkStartBytes:
      return "link-start bytes";
    case Verdict::kUnreadable:
      return "unreadable line";
  }
  return "?";
}

CallFields DecodeCallRecord(std::span<const uint8_t> d) {
  CallFields call;
  const Stamp start = StampAt(d, 0);
  call.extension = Digits(d, 9, 3);
  call.fields.push_back({"start", start.text});
  call.fields.push_back({"duration", Two(d[6]) + ":" + Two(d[7]) + ":" + Two(d[8])});
  call.fields.push_back({"extension", call.extension});
  call.fields.push_back({"number", Digits(d, 37, 13)});
  call.fields.push_back({"pulses", std::to_string(Word(d, 35))});
  if (!start.dateValid) {
    call.note = "not a real date: the driver answers NACK";
  } else if (!start.timeValid) {
    call.note = "not a real time: the driver answers NACK";
  }
  return call;
}

int SecondOfDay(int64_t when) {
  const int64_t s = when % 86400;
  return static_cast<int>(s < 0 ? s + 86400 : s);
}

std::vector<Packet> DecodeLine(const TraceLine& line) {
  std::vector<Packet> packets;
  if (!line.problem.empty()) {
    Packet p = Start(line);
    p.verdict = Verdict::kUnreadable;
    p.detail = line.problem;
    p.kind = "unreadable";
    p.name = "line";
    packets.push_back(std::move(p));
    return packets;
  }
  const std::vector<uint8_t>& bytes = line.bytes;
  pbxsim::FrameParser parser;
  size_t end = 0;  // after the bytes the packets so far took
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::optional<pbxsim::ParseEvent> event = parser.Feed(bytes[i]);
    if (!event) continue;
    Packet p = Start(line);
    const size_t size = event->kind == pbxsim::ParseEvent::Kind::kLinkStartBytes
                            ? pbxsim::kLinkStartByteCount + 1
                            : event->raw.size();
    const size_t from = std::max(end, i + 1 - std::min(size, i + 1));
    p.leading = from - end;
    p.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                   bytes.begin() + static_cast<std::ptrdiff_t>(i + 1));
    switch (event->kind) {
      case pbxsim::ParseEvent::Kind::kFrame:
        p.type = event->frame.type;
        p.data = std::move(event->frame.data);
        break;
      case pbxsim::ParseEvent::Kind::kLinkStartBytes:
        p.verdict = Verdict::kLinkStartBytes;
        p.kind = "link-start-bytes";
        p.name = "unframed link-start bytes";
        break;
      case pbxsim::ParseEvent::Kind::kInvalid:
        p.bytes = std::move(event->raw);
        Refused(p, event->error);
        break;
    }
    Finish(p);
    // A refused start byte that is 0xED or 0xEE begins the parser's next run: when bytes
    // follow it on the line (the driver's own read ends there), it belongs to them.
    const bool shared = p.verdict == Verdict::kStartByte && i + 1 < bytes.size() &&
                        (bytes[i] == pbxsim::kPreambleByte || bytes[i] == pbxsim::kLinkStartByte);
    if (shared) p.bytes.pop_back();
    packets.push_back(std::move(p));
    end = shared ? i : i + 1;
  }
  if (end < bytes.size()) {
    Packet p = Start(line);
    Tail(p, std::span(bytes).subspan(end), bytes.size() >= kCaptureLimit);
    Finish(p);
    packets.push_back(std::move(p));
  }
  return packets;
}

std::vector<Packet> DecodeLines(std::span<const TraceLine> lines) {
  std::vector<Packet> packets;
  for (const TraceLine& line : lines) {
    for (Packet& p : DecodeLine(line))
      packets.push_back(std::move(p));
  }
  return packets;
}

}  // namespace pbxtrace
