// SPDX-License-Identifier: Apache-2.0
// A trace turned into something to send away: anonymised, or as a pcap file.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "trace_file.h"

namespace pbxtrace {

// The digit every blanked digit of a called number becomes; the last two stay.
inline constexpr char kBlankDigit = '9';

// The trace with every called number of a call record blanked but for its last two
// digits, and the password of an unmasked host login replaced by '*'. Checksums are
// recomputed so that a whole frame stays whole and a wrong checksum stays wrong by the
// same amount: the copy decodes with the same verdicts. Lines that are not trace lines
// are kept as they are.
std::string Anonymise(std::string_view content);

// pcap with link type 147 (the first of the user types). Each trace line is one
// packet, stamped with the line's time, its data a two-byte header (direction: 1
// received, 2 transmitted; then 0) and the line's bytes.
inline constexpr uint32_t kPcapLinkType = 147;
std::string ToPcap(std::span<const TraceLine> lines);

}  // namespace pbxtrace
