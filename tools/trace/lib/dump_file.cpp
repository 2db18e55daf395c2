// SPDX-License-Identifier: Apache-2.0
#include "dump_file.h"

#include <cctype>

#include "sim/lib/frame.h"

namespace pbxtrace {

namespace {

constexpr size_t kStampLength = 16;  // "dd.mm.YYYY HH:MM"
constexpr size_t kHexLength = 3 * kDumpDataBytes;

bool StampShape(std::string_view s) {
  if (s.size() != kStampLength) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char want = i == 2 || i == 5 ? '.' : i == 10 ? ' ' : i == 13 ? ':' : '0';
    if (want == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != want) return false;
  }
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseEntry(std::string_view e, DumpEntry& entry) {
  if (e.size() < kDumpEntrySize || e.substr(0, 2) != "\r\n" || e.substr(18, 2) != "\r\n" ||
      e.substr(20 + kHexLength, 2) != "\r\n" || !StampShape(e.substr(2, kStampLength))) {
    return false;
  }
  entry.written = std::string(e.substr(2, kStampLength));
  const std::string_view hex = e.substr(20, kHexLength);
  for (size_t i = 0; i < kHexLength; i += 3) {
    const int hi = Hex(hex[i]);
    const int lo = Hex(hex[i + 1]);
    if (hi < 0 || lo < 0 || hex[i + 2] != ' ') return false;
    entry.data.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

int Number(std::string_view s) {
  int n = 0;
  for (char c : s)
    n = n * 10 + (c - '0');
  return n;
}

}  // namespace

std::vector<DumpEntry> ParseDump(std::string_view content) {
  std::vector<DumpEntry> entries;
  size_t at = 0;
  while (at < content.size()) {
    DumpEntry entry;
    entry.number = entries.size() + 1;
    entry.offset = at;
    if (ParseEntry(content.substr(at), entry)) {
      entries.push_back(std::move(entry));
      at += kDumpEntrySize;
      continue;
    }
    // Not an entry here: skip to the next place where one could begin.
    size_t next = at + 1;
    for (; next < content.size(); ++next) {
      DumpEntry probe;
      if (content.compare(next, 2, "\r\n") == 0 && ParseEntry(content.substr(next), probe)) break;
    }
    entry.data.clear();
    entry.problem = std::to_string(next - at) + " bytes that are no entry";
    entries.push_back(std::move(entry));
    at = next;
  }
  return entries;
}

std::vector<Packet> DumpPackets(const std::vector<DumpEntry>& entries, const std::string& file) {
  std::vector<Packet> packets;
  for (const DumpEntry& e : entries) {
    Packet p;
    p.file = file;
    p.line = e.number;
    p.direction = Direction::kReceived;
    if (!e.problem.empty()) {
      p.verdict = Verdict::kUnreadable;
      p.kind = "unreadable";
      p.name = "entry";
      p.detail = e.problem + " at byte " + std::to_string(e.offset);
      packets.push_back(std::move(p));
      continue;
    }
    p.time = e.written;
    const CivilDate date{Number(e.written.substr(6, 4)), Number(e.written.substr(3, 2)),
                         Number(e.written.substr(0, 2))};
    p.dated = true;
    p.when = DaysFromCivil(date) * 86400 + Number(e.written.substr(11, 2)) * 3600 +
             Number(e.written.substr(14, 2)) * 60;
    p.type = pbxsim::type::kCallRecord;
    p.data = e.data;
    p.kind = "call-record";
    p.name = "call record";
    CallFields call = DecodeCallRecord(p.data);
    p.fields = std::move(call.fields);
    p.extension = std::move(call.extension);
    p.note = std::move(call.note);
    packets.push_back(std::move(p));
  }
  return packets;
}

std::string FormatDumpEntry(std::string_view written, const std::vector<uint8_t>& data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string e = "\r\n";
  e += written;
  e += "\r\n";
  for (size_t i = 0; i < kDumpDataBytes; ++i) {
    const uint8_t b = i < data.size() ? data[i] : 0;
    e += kHex[b >> 4];
    e += kHex[b & 0xF];
    e += ' ';
  }
  return e + "\r\n";
}

}  // namespace pbxtrace
