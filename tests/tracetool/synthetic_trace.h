// SPDX-License-Identifier: Apache-2.0
// A trace of any size, as the driver writes it, made up line by line: polls, call
// records and their answers, the clock every half hour, and the damage a noisy line
// does (stray bytes, a CR LF among them, frames cut short or with a wrong checksum and
// the link starting again, now and then a line the driver could not finish). Days follow
// each other in one file. For the memory test and the benchmark of pbxtrace.
#pragma once

#include <cstdint>
#include <ostream>

namespace pbx::test {

// Writes at least `bytes` bytes of trace, starting 2026-12-22 00:00:00 (the file's name
// should say 20261222). Returns the lines written.
uint64_t WriteSyntheticTrace(std::ostream& out, uint64_t bytes, uint32_t seed);

}  // namespace pbx::test
