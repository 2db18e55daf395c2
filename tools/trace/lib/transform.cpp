// SPDX-License-Identifier: Apache-2.0
#include "transform.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "packets.h"
#include "sim/lib/frame.h"

namespace pbxtrace {

namespace {

constexpr size_t kDataOffset = 15;
constexpr size_t kCalledAt = 37;  // the called number's field in a call record's data
constexpr size_t kCalledBytes = 13;
constexpr uint8_t kFiller = 0xF;
constexpr uint8_t kMask = '*';

uint8_t Sum(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes)
    sum = static_cast<uint8_t>(sum + b);
  return sum;
}

// Blanks the digits of the packed field but the last two.
void BlankDigits(std::span<uint8_t> field) {
  size_t digits = 0;
  while (digits < field.size() * 2) {
    const uint8_t b = field[digits / 2];
    const uint8_t nibble = digits % 2 == 0 ? b >> 4 : b & 0xF;
    if (nibble == kFiller) break;
    ++digits;
  }
  const uint8_t blank = static_cast<uint8_t>(kBlankDigit - '0');
  for (size_t i = 0; i + 2 < digits; ++i) {
    uint8_t& b = field[i / 2];
    b = i % 2 == 0 ? static_cast<uint8_t>((blank << 4) | (b & 0x0F))
                   : static_cast<uint8_t>((b & 0xF0) | blank);
  }
}

// Rewrites the line's frames in place; the checksum byte, when the frame has one,
// moves by as much as the data did.
void AnonymiseBytes(const TraceLine& line, std::vector<uint8_t>& bytes) {
  size_t at = 0;
  for (const Packet& p : DecodeLine(line)) {
    const size_t frame = at + p.leading;
    at = frame + p.bytes.size();
    if (!p.type || frame + p.bytes.size() > bytes.size()) continue;
    const bool hasChecksum = p.verdict != Verdict::kCutShort;
    const size_t dataEnd = frame + p.bytes.size() - (hasChecksum ? 1 : 0);
    const size_t dataAt = frame + kDataOffset;
    if (dataAt > dataEnd) continue;
    const std::span<uint8_t> data(bytes.data() + dataAt, dataEnd - dataAt);
    const uint8_t before = Sum(data);
    if (p.direction == Direction::kReceived && *p.type == pbxsim::type::kCallRecord &&
        data.size() > kCalledAt) {
      BlankDigits(data.subspan(kCalledAt, std::min(kCalledBytes, data.size() - kCalledAt)));
    } else if (p.direction == Direction::kTransmitted && *p.type == pbxsim::type::kLogin &&
               p.verdict != Verdict::kMasked) {
      std::fill(data.begin(), data.end(), kMask);
    } else {
      continue;
    }
    if (hasChecksum) bytes[dataEnd] = static_cast<uint8_t>(bytes[dataEnd] + Sum(data) - before);
  }
}

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

}  // namespace

std::string Anonymise(std::string_view content) {
  std::string out;
  for (const RawLine& raw : SplitTraceLines(content)) {
    const std::string_view text = raw.text;
    const bool ended = raw.ended;
    const std::vector<TraceLine> parsed = ParseTrace(text, "");
    if (parsed.size() != 1 || !parsed[0].problem.empty()) {
      out += text;
      if (ended) out += "\r\n";
      continue;
    }
    std::vector<uint8_t> bytes = parsed[0].bytes;
    AnonymiseBytes(parsed[0], bytes);
    std::string line = FormatTraceLine(parsed[0].time, parsed[0].direction, bytes);
    if (!ended) line.resize(line.size() - 2);
    out += line;
  }
  return out;
}

std::string ToPcap(std::span<const TraceLine> lines) {
  std::string out;
  Put32(out, 0xA1B2C3D4);  // microsecond timestamps, written little-endian
  Put16(out, 2);
  Put16(out, 4);
  Put32(out, 0);  // the times are the trace's local times, taken as they are
  Put32(out, 0);
  Put32(out, 65535);
  Put32(out, kPcapLinkType);
  for (const TraceLine& line : lines) {
    if (!line.problem.empty()) continue;
    const auto size = static_cast<uint32_t>(line.bytes.size() + 2);
    Put32(out, static_cast<uint32_t>(line.when));
    Put32(out, 0);
    Put32(out, size);
    Put32(out, size);
    out += static_cast<char>(line.direction == Direction::kReceived ? 1 : 2);
    out += '\0';
    out.append(reinterpret_cast<const char*>(line.bytes.data()), line.bytes.size());
  }
  return out;
}

}  // namespace pbxtrace
