// SPDX-License-Identifier: Apache-2.0
#include "dump_file.h"

#include <cctype>
#include <sstream>

#include "frame/frame.h"

namespace pbxtrace {

namespace {

constexpr size_t kStampLength = 16;  // "dd.mm.YYYY HH:MM"
constexpr size_t kHead = 2 + kStampLength + 2;
// An entry, and what follows it as far as needed to tell a short entry from a torn one.
constexpr size_t kLookAhead = kDumpEntrySize + kHead;
constexpr size_t kPieceBytes = 64 * 1024;
constexpr size_t kBlock = 256 * 1024;

bool StampShape(std::string_view s) {
  if (s.size() != kStampLength) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char want = i == 2 || i == 5 ? '.' : i == 10 ? ' ' : i == 13 ? ':' : '0';
    if (want == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != want) return false;
  }
  return true;
}

bool HeadAt(std::string_view s) {
  return s.size() >= kHead && s.substr(0, 2) == "\r\n" && s.substr(kHead - 2, 2) == "\r\n" &&
         StampShape(s.substr(2, kStampLength));
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Number(std::string_view s) {
  int n = 0;
  for (char c : s)
    n = n * 10 + (c - '0');
  return n;
}

}  // namespace

bool DumpReader::Fill(size_t want) {
  while (!eof_ && buffer_.size() - pos_ < want) {
    if (pos_ > kBlock) {
      buffer_.erase(0, pos_);
      base_ += pos_;
      pos_ = 0;
    }
    const size_t old = buffer_.size();
    buffer_.resize(old + kBlock);
    in_.read(buffer_.data() + old, static_cast<std::streamsize>(kBlock));
    buffer_.resize(old + static_cast<size_t>(in_.gcount()));
    if (!in_) eof_ = true;
  }
  return buffer_.size() - pos_ >= want;
}

// CR LF, the stamp, CR LF, up to 50 bytes as "XX ", CR LF. An entry shorter than 50
// bytes whose CR LF is followed by a stamp is torn: that CR LF begins the next entry.
size_t DumpReader::EntryAt(size_t at, DumpEntry* entry) {
  const std::string_view s = std::string_view(buffer_).substr(at);
  if (!HeadAt(s)) return 0;
  std::vector<uint8_t> data;
  size_t i = kHead;
  while (data.size() < kDumpDataBytes && i + 3 <= s.size() && s.substr(i, 2) != "\r\n") {
    const int hi = Hex(s[i]);
    const int lo = Hex(s[i + 1]);
    if (hi < 0 || lo < 0 || s[i + 2] != ' ') return 0;
    data.push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 3;
  }
  if (s.substr(i, 2) != "\r\n") return 0;
  const size_t length = i + 2;
  if (data.size() < kDumpDataBytes && s.size() >= length + kHead - 2 &&
      StampShape(s.substr(length, kStampLength)) && s.substr(length + kStampLength, 2) == "\r\n") {
    return 0;
  }
  if (entry != nullptr) {
    entry->written = std::string(s.substr(2, kStampLength));
    entry->data = std::move(data);
  }
  return length;
}

bool DumpReader::Next(DumpItem& item) {
  item = DumpItem{};
  Fill(kLookAhead);
  if (pos_ == buffer_.size()) return false;
  size_t offset = 0;  // from pos_: where the stretch of bytes that are no entry ends
  if (!inStretch_) {
    DumpEntry entry;
    if (const size_t length = EntryAt(pos_, &entry)) {
      entry.number = ++number_;
      entry.offset = base_ + pos_;
      entry.length = length;
      item.entry = true;
      item.parsed = std::move(entry);
      pos_ += length;
      return true;
    }
    inStretch_ = true;
    ++number_;
    offset = 1;
  }
  // Bytes that are no entry: up to the next place where one begins.
  item.offset = base_ + pos_;
  for (; offset < kPieceBytes; ++offset) {
    Fill(offset + kLookAhead);
    const size_t at = pos_ + offset;
    if (at >= buffer_.size()) {
      offset = buffer_.size() - pos_;
      item.stretchEnds = true;
      break;
    }
    if (buffer_.compare(at, 2, "\r\n") == 0 && EntryAt(at, nullptr) > 0) {
      item.stretchEnds = true;
      break;
    }
  }
  item.bytes.assign(buffer_, pos_, offset);
  pos_ += offset;
  if (item.stretchEnds) inStretch_ = false;
  return true;
}

bool DumpEntryReader::Next(DumpEntry& entry) {
  DumpItem item;
  if (!items_.Next(item)) return false;
  if (item.entry) {
    entry = std::move(item.parsed);
    return true;
  }
  entry = DumpEntry{};
  entry.offset = item.offset;
  entry.length = item.bytes.size();
  while (!item.stretchEnds && items_.Next(item))
    entry.length += item.bytes.size();
  entry.problem = std::to_string(entry.length) + " bytes that are no entry";
  return true;
}

std::vector<DumpEntry> ParseDump(std::string_view content) {
  std::istringstream in{std::string(content)};
  DumpEntryReader reader(in);
  std::vector<DumpEntry> entries;
  for (DumpEntry e; reader.Next(e);) {
    e.number = entries.size() + 1;
    entries.push_back(std::move(e));
  }
  return entries;
}

Packet DumpPacket(const DumpEntry& e, const std::string& file) {
  Packet p;
  p.file = file;
  p.line = e.number;
  p.direction = Direction::kReceived;
  if (!e.problem.empty()) {
    p.verdict = Verdict::kUnreadable;
    p.kind = "unreadable";
    p.name = "entry";
    p.detail = e.problem + " at byte " + std::to_string(e.offset);
    return p;
  }
  p.time = e.written;
  const CivilDate date{Number(e.written.substr(6, 4)), Number(e.written.substr(3, 2)),
                       Number(e.written.substr(0, 2))};
  p.dated = true;
  p.when = DaysFromCivil(date) * 86400 + Number(e.written.substr(11, 2)) * 3600 +
           Number(e.written.substr(14, 2)) * 60;
  p.data = e.data;
  if (e.Short()) {
    // A record the driver refused for its length and took the second time: its type is
    // not in the file.
    p.kind = "short-record";
    p.name = "short record";
    p.fields.push_back({"bytes", std::to_string(e.data.size())});
    p.fields.push_back({"data", HexText(e.data)});
    p.note = "short entry: " + std::to_string(e.data.size()) + " of " +
             std::to_string(kDumpDataBytes) + " bytes, a record shorter than its layout";
    return p;
  }
  p.type = pbxsim::type::kCallRecord;
  p.kind = "call-record";
  p.name = "call record";
  CallFields call = DecodeCallRecord(p.data);
  p.fields = std::move(call.fields);
  p.extension = std::move(call.extension);
  p.note = std::move(call.note);
  return p;
}

std::vector<Packet> DumpPackets(const std::vector<DumpEntry>& entries, const std::string& file) {
  std::vector<Packet> packets;
  for (const DumpEntry& e : entries)
    packets.push_back(DumpPacket(e, file));
  return packets;
}

std::string FormatDumpEntry(std::string_view written, const std::vector<uint8_t>& data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string e = "\r\n";
  e += written;
  e += "\r\n";
  for (size_t i = 0; i < data.size() && i < kDumpDataBytes; ++i) {
    e += kHex[data[i] >> 4];
    e += kHex[data[i] & 0xF];
    e += ' ';
  }
  return e + "\r\n";
}

}  // namespace pbxtrace
