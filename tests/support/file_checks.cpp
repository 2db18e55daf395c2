// SPDX-License-Identifier: Apache-2.0
#include "file_checks.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace pbx::test {
namespace {

constexpr std::size_t kTimeSize = 8;    // "hh:mm:ss"
constexpr std::size_t kLabelSize = 5;   // " RX: " or " TX: "
constexpr std::size_t kMaxRaw = 1024;   // a received capture is never longer
constexpr std::size_t kDumpBytes = 50;  // data bytes in a dump entry

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsHex(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  return IsDigit(c) ? c - '0' : c - 'A' + 10;
}

struct Labels {
  std::string_view direction;
  std::string_view hex;
  std::string_view digits;
};
constexpr Labels kReceived{" RX: ", " HEX: ", " BCD; "};
constexpr Labels kTransmitted{" TX: ", " HEX ", " BCD "};

// How much of "hh:mm:ss" plus a label the text at `pos` matches, as far as it
// goes: a cut line must begin like a line.
bool BeginsLikeLine(std::string_view text, std::size_t pos) {
  constexpr std::string_view kTime = "00:00:00";
  const std::string_view piece = text.substr(pos, kTimeSize + kLabelSize);
  for (std::size_t i = 0; i < piece.size() && i < kTimeSize; ++i) {
    if (kTime[i] == ':' ? piece[i] != ':' : !IsDigit(piece[i])) return false;
  }
  if (piece.size() <= kTimeSize) return true;
  const std::string_view label = piece.substr(kTimeSize);
  return kReceived.direction.starts_with(label) || kTransmitted.direction.starts_with(label);
}

std::string Digits(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    for (const int nibble : {b >> 4, b & 0x0F}) {
      if (nibble == 0xF) return out;
      out += static_cast<char>('0' + nibble);
    }
  }
  return out;
}

// The end of the whole trace line at `pos`, if one is there.
std::optional<std::size_t> WholeTraceLine(std::string_view text, std::size_t pos) {
  if (text.size() - pos < kTimeSize + kLabelSize || !BeginsLikeLine(text, pos)) return {};
  const std::string_view label = text.substr(pos + kTimeSize, kLabelSize);
  const Labels& labels = label == kReceived.direction ? kReceived : kTransmitted;
  const std::size_t rawStart = pos + kTimeSize + kLabelSize;

  // The raw field may contain anything, the labels too: try each place where the
  // hex label could begin, and keep the one whose fields agree with each other.
  for (std::size_t at = text.find(labels.hex, rawStart);
       at != std::string_view::npos && at - rawStart <= kMaxRaw;
       at = text.find(labels.hex, at + 1)) {
    std::size_t p = at + labels.hex.size();
    std::vector<std::uint8_t> bytes;
    while (p + 3 <= text.size() && IsHex(text[p]) && IsHex(text[p + 1]) && text[p + 2] == ' ') {
      bytes.push_back(static_cast<std::uint8_t>(HexValue(text[p]) * 16 + HexValue(text[p + 1])));
      p += 3;
    }
    if (text.substr(p, labels.digits.size()) != labels.digits) continue;
    p += labels.digits.size();
    const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    const std::string raw(bytes.begin(), zero);
    if (text.substr(rawStart, at - rawStart) != raw) continue;
    const std::string digits = Digits(bytes);
    if (text.substr(p, digits.size()) != digits) continue;
    p += digits.size();
    if (text.substr(p, 2) != "\r\n") continue;
    return p + 2;
  }
  return {};
}

std::string DumpEntryShape() {
  std::string shape = "\r\nDD.DD.DDDD DD:DD\r\n";
  for (std::size_t i = 0; i < kDumpBytes; ++i)
    shape += "HH ";
  return shape + "\r\n";
}

// How many characters from `pos` follow the entry's shape (at most one entry).
std::size_t DumpShapeMatch(std::string_view text, std::size_t pos, const std::string& shape) {
  std::size_t n = 0;
  for (; n < shape.size() && pos + n < text.size(); ++n) {
    const char c = text[pos + n];
    const char s = shape[n];
    const bool fits = s == 'D' ? IsDigit(c) : s == 'H' ? IsHex(c) : c == s;
    if (!fits) break;
  }
  return n;
}

// Walks a file as a run of whole units (lines or entries) and cut ones. A cut unit
// is a prefix of a unit that ends where another unit, whole or cut, may begin (or
// at the end of the file), and it is shorter than a whole unit at the same place.
// Where more than one reading fits (an entry cut just before its last CR LF,
// followed by the next entry's CR LF, also reads as a whole entry and a cut one),
// the reading with the fewest cuts is taken. In a trace a cut ends at the first
// place where a line may begin: every line begins with its time and label.
class Walk {
 public:
  using WholeAt = std::optional<std::size_t> (*)(std::string_view, std::size_t);
  using MayBegin = bool (*)(std::string_view, std::size_t);
  using CutFits = bool (*)(std::string_view);

  Walk(std::string_view text, std::size_t maxUnit, WholeAt wholeAt, MayBegin mayBegin,
       CutFits cutFits, bool cutEndsAtFirstStart)
      : text_(text),
        maxUnit_(maxUnit),
        cutFits_(cutFits),
        firstOnly_(cutEndsAtFirstStart),
        ends_(text.size()),
        best_(text.size() + 1),
        next_(text.size()) {
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
      ends_[pos] = wholeAt(text, pos);
      if (ends_[pos] || mayBegin(text, pos)) starts_.push_back(pos);
    }
    starts_.push_back(text.size());
    best_[text.size()] = 0;
  }

  // The units in order, or an error at the furthest offset reached.
  FileShape Run(std::vector<std::size_t>& wholeStarts) {
    FileShape shape;
    if (Cuts(0) == kNoWay) {
      shape.error = "no whole or cleanly cut unit at offset " + std::to_string(furthest_);
      return shape;
    }
    for (std::size_t pos = 0; pos < text_.size(); pos = next_[pos]) {
      if (ends_[pos] && next_[pos] == *ends_[pos]) {
        ++shape.whole;
        wholeStarts.push_back(pos);
      } else {
        ++shape.cut;
      }
    }
    return shape;
  }

 private:
  static constexpr int kNoWay = 1 << 30;

  // The fewest cuts in a reading of the text from `pos` to its end.
  int Cuts(std::size_t pos) {
    if (best_[pos]) return *best_[pos];
    furthest_ = std::max(furthest_, pos);
    int best = kNoWay;
    if (ends_[pos]) {
      best = Cuts(*ends_[pos]);
      next_[pos] = *ends_[pos];
    }
    const std::size_t limit = ends_[pos] ? *ends_[pos] - pos : maxUnit_;
    for (auto q = std::upper_bound(starts_.begin(), starts_.end(), pos);
         q != starts_.end() && *q - pos < limit && best > 0; ++q) {
      if (cutFits_(text_.substr(pos, *q - pos))) {
        const int cuts = Cuts(*q);
        if (cuts != kNoWay && cuts + 1 < best) {
          best = cuts + 1;
          next_[pos] = *q;
        }
      }
      if (firstOnly_) break;
    }
    best_[pos] = best;
    return best;
  }

  std::string_view text_;
  std::size_t maxUnit_;
  CutFits cutFits_;
  bool firstOnly_;
  std::vector<std::optional<std::size_t>> ends_;
  std::vector<std::optional<int>> best_;
  std::vector<std::size_t> next_;    // where the best reading goes on from each place
  std::vector<std::size_t> starts_;  // where a unit may begin, then the end of the text
  std::size_t furthest_ = 0;
};

const std::string& DumpShape() {
  static const std::string shape = DumpEntryShape();
  return shape;
}

std::optional<std::size_t> WholeDumpEntry(std::string_view text, std::size_t pos) {
  if (DumpShapeMatch(text, pos, DumpShape()) != DumpShape().size()) return {};
  return pos + DumpShape().size();
}

// A line begins with the time and a label; an entry with CR LF and the date.
bool TraceMayBegin(std::string_view text, std::size_t pos) {
  return text.size() - pos >= kTimeSize + kLabelSize && BeginsLikeLine(text, pos);
}

bool DumpMayBegin(std::string_view text, std::size_t pos) {
  return text.substr(pos, 2) == "\r\n" && pos + 2 < text.size() && IsDigit(text[pos + 2]);
}

bool TraceCutFits(std::string_view piece) {
  return BeginsLikeLine(piece, 0);
}

bool DumpCutFits(std::string_view piece) {
  return DumpShapeMatch(piece, 0, DumpShape()) == piece.size();
}

// The longest trace line: a capture of 1024 bytes as characters, hex items and digits.
constexpr std::size_t kMaxTraceLine = kTimeSize + kLabelSize + kMaxRaw * 6 + 16;

}  // namespace

FileShape CheckTraceFile(std::string_view text) {
  std::vector<std::size_t> starts;
  return Walk(text, kMaxTraceLine, WholeTraceLine, TraceMayBegin, TraceCutFits, true).Run(starts);
}

FileShape CheckDumpFile(std::string_view text) {
  std::vector<std::size_t> starts;
  FileShape shape =
      Walk(text, kDumpEntrySize, WholeDumpEntry, DumpMayBegin, DumpCutFits, false).Run(starts);
  for (const std::size_t pos : starts) {
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < kDumpBytes; ++i) {
      const std::size_t at = pos + 20 + 3 * i;  // after CR LF, the date-time, CR LF
      data.push_back(static_cast<std::uint8_t>(HexValue(text[at]) * 16 + HexValue(text[at + 1])));
    }
    shape.entries.push_back(std::move(data));
  }
  return shape;
}

}  // namespace pbx::test
