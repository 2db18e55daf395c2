// SPDX-License-Identifier: Apache-2.0
// The packet trace: one line per framed packet written and per packet (or broken
// piece of one) read, in a file per day and serial port,
// "<directory>/<YYYYMMDD>-COM<port>.trace". The directory is the host process's
// environment setting PBX_TRACE_DIR when it is set and not empty (a service whose
// executable lives where it must not write), otherwise the directory of the
// host's executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pbxdriver/pbxdriver.h"

namespace pbx {

enum class TraceDirection : int { kReceived = 1, kTransmitted = 2 };

// The environment setting naming the directory of the trace files.
inline constexpr const char* kTraceDirSetting = "PBX_TRACE_DIR";

// The most bytes one line is written for in a single write (the receiver's whole
// capture); a line for more still goes to the file, in more than one write.
inline constexpr std::size_t kMaxTracedBytes = 1024;

// Nothing masked.
inline constexpr std::size_t kNoMask = static_cast<std::size_t>(-1);

// Appends one line for `bytes`. A failure is logged to the host and otherwise
// ignored: the trace never changes what the driver sends or receives. The bytes
// from `maskFrom` on are traced as '*' in every column: the sender of the
// host-login frame masks its data and checksum, so the password never reaches
// the file.
void WriteTrace(const HostInterface& host, TraceDirection direction,
                std::span<const std::uint8_t> bytes, std::size_t maskFrom = kNoMask);

}  // namespace pbx
