// SPDX-License-Identifier: Apache-2.0
// The packets of a trace: each line's bytes read as frames (with the simulator's
// frame parser, so this is a reading of the wire format independent of the driver's),
// named, their fields decoded, and a verdict on each: whole, or what is wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trace_file.h"

namespace pbxtrace {

enum class Verdict {
  kWhole,             // a whole frame, checksum right
  kMasked,            // the host login: its data and checksum are masked in the trace
  kStartByte,         // the byte after the preamble was not 0x12
  kLength,            // LM below 4
  kLengthComplement,  // LM_NEG is not the complement of LM
  kChecksum,          // the checksum byte differs from the sum
  kBlock,             // neither block byte is 0x01
  kCutShort,          // the read ended before the frame did
  kNoise,             // bytes, but no frame begun in them
  kLinkStartBytes,    // the unframed link-start bytes: seven 0xEE and 0x11
  kUnreadable,        // the trace line itself could not be read
};

// What went wrong on the line (every verdict but kWhole, kMasked and kLinkStartBytes).
bool IsBad(Verdict verdict);
// "whole", "checksum", "cut short", ...: the names the outputs use.
const char* VerdictName(Verdict verdict);
// ACK, NACK and ERR: the answers either side gives.
bool IsAnswerType(uint8_t type);
// "call record", "ACK", "type 0x19": a packet type's name, by the side that sends it.
std::string FrameName(Direction direction, uint8_t type);

struct Field {
  std::string name;
  std::string value;
};

struct Packet {
  // Where it is.
  std::string file;
  size_t line = 0;
  std::string time;
  int64_t when = 0;
  bool dated = false;
  Direction direction = Direction::kReceived;

  // What it is.
  Verdict verdict = Verdict::kWhole;
  std::string detail;          // what exactly is wrong, or a remark on a whole frame
  size_t leading = 0;          // bytes before the preamble
  std::vector<uint8_t> bytes;  // the frame's bytes from its preamble on
  std::optional<uint8_t> type;
  std::vector<uint8_t> data;  // the data bytes, as far as they came
  std::string kind;           // for --type: "call-record", "ack", ...
  std::string name;           // for people: "call record", "ACK", ...
  std::vector<Field> fields;
  std::string extension;
  std::string note;  // what the driver makes of it, when that is worth saying

  // How it fits into the traffic (filled by Analyse).
  bool request = false;  // a request of the driver that the exchange answers
  bool record = false;   // a message of the exchange that the driver answers
  std::string answer;    // "ACK", "NACK", "ERR", a record's name, "none"; empty: trace ended
  std::optional<int64_t> answerSeconds;
  int repeat = 0;  // 1 for the first repeat of a request, 2 for the second, ...
  bool duplicate = false;
  int64_t gapBefore = 0;  // seconds of silence before it, when above the threshold
};

// The packets of one line: usually one; none for an empty read.
std::vector<Packet> DecodeLine(const TraceLine& line);
std::vector<Packet> DecodeLines(std::span<const TraceLine> lines);

// Pairs requests with their answers and records with the driver's, counts repeats,
// marks duplicates and the silences longer than gapSeconds.
void Analyse(std::vector<Packet>& packets, int64_t gapSeconds);

// Fields of a call record's 50 data bytes, shared with the dump files.
struct CallFields {
  std::vector<Field> fields;
  std::string extension;
  std::string note;  // the date or the time is not real: the driver refuses it
};
CallFields DecodeCallRecord(std::span<const uint8_t> data);

// "HH:MM:SS" of a packet's time of day, for --from and --to.
int SecondOfDay(int64_t when);

}  // namespace pbxtrace
