// SPDX-License-Identifier: Apache-2.0
// A trace as a capture for Wireshark: pcapng, one interface of link type 147 (the first
// of the user types, which tools/trace/pbx.lua dissects), one packet per trace line.
// A packet's data is a two-byte header (direction: 1 received by the driver, 2 sent by
// it; then 0) and the line's bytes; its flags say inbound or outbound as well. The
// trace's times are local: they are converted to UTC through a time zone, and the
// capture's comment says which.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "trace_file.h"

namespace pbxtrace {

inline constexpr uint16_t kPcapLinkType = 147;

class PcapWriter {
 public:
  explicit PcapWriter(std::ostream& out) : out_(out) {}
  // The section (its comment, the program) and the interface.
  void Begin(const std::string& comment, const std::string& program);
  // A readable line at this moment, microseconds since the epoch (UTC).
  void Write(const TraceLine& line, int64_t utcMicroseconds);

 private:
  std::ostream& out_;
};

}  // namespace pbxtrace
