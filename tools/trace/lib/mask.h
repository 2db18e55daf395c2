// SPDX-License-Identifier: Apache-2.0
// What anonymising rewrites in a packet's bytes: every digit that could belong to a
// number becomes 9, the filler nibble F stays, so every field keeps its length.
//
//   in a record or command it can read   extensions and rooms (unless kept), called
//                                        numbers (but their last N digits, if asked),
//                                        room-status codes, every field it does not
//                                        know; dates, times, durations, meter pulses,
//                                        class, alarm and wake-up status stay
//   in a host login                      the password, as '*'
//   in data it cannot read (cut short,   every nibble but F
//   an unknown type, a short record)
//   in bytes outside frames              every nibble but F, except the bytes 0xED and
//                                        0xEE, which are how a reader finds frames
//
// None of it changes how the bytes read as frames: the mask of a byte outside a frame
// is never ED, EE or 11, and a byte that is one of those stays.
#pragma once

#include <cstdint>
#include <span>

#include "trace_file.h"

namespace pbxtrace {

// The digit every digit of a number becomes.
inline constexpr char kBlankDigit = '9';

struct AnonymiseOptions {
  bool keepExtensions = false;
  size_t keepLast = 0;  // the last digits of each called number kept
};

// Every nibble but F.
void MaskNibbles(std::span<uint8_t> bytes);
// A packed number: every digit but the last keepLast of those before the first F, and
// every nibble but F after it.
void MaskNumber(std::span<uint8_t> field, size_t keepLast);
// Bytes outside any frame.
void MaskStray(std::span<uint8_t> bytes);
// The data of a frame of this type that reads as the type's layout.
void MaskData(Direction direction, uint8_t type, std::span<uint8_t> data,
              const AnonymiseOptions& options);
// The data of a call record of 50 bytes (also a dump entry's).
void MaskCallRecord(std::span<uint8_t> data, const AnonymiseOptions& options);

}  // namespace pbxtrace
