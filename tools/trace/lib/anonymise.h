// SPDX-License-Identifier: Apache-2.0
// A trace or dump file made fit to send away: every number rewritten (mask.h), on every
// line, readable or not, in all three columns of a trace line; the times, the lengths
// and what each line reads as kept. Read and written one line or entry at a time.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.h"
#include "mask.h"
#include "trace_file.h"

namespace pbxtrace {

// The bytes of a readable line, rewritten in place. A whole frame's checksum is redone,
// and a wrong one stays wrong by as much: each frame keeps its verdict.
void AnonymiseBytes(const TraceLine& line, std::vector<uint8_t>& bytes,
                    const AnonymiseOptions& options);

// The text of a line as it stands in the file, without its CR LF: a readable line
// written again from its rewritten bytes; of an unreadable one only its time and label
// are kept, every other byte is a 9.
std::string AnonymiseLine(const JoinedLine& text, const TraceLine& line,
                          const AnonymiseOptions& options);

void AnonymiseTrace(std::istream& in, std::ostream& out, const AnonymiseOptions& options);
// Each entry's data as a call record's (a short entry: every nibble but F), its time
// kept; in bytes that are no entry every digit becomes 9 and every byte that could not
// stand in an entry a '*'.
void AnonymiseDump(std::istream& in, std::ostream& out, const AnonymiseOptions& options);

// A trace's content anonymised, in memory.
std::string Anonymise(std::string_view content, const AnonymiseOptions& options = {});

}  // namespace pbxtrace
