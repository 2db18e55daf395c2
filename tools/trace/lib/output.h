// SPDX-License-Identifier: Apache-2.0
// Choosing packets (--extension, --type, --from, --to, --errors) and writing them as
// aligned text (coloured on a terminal), JSON or CSV.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "packets.h"

namespace pbxtrace {

struct Filter {
  std::vector<std::string> extensions;
  std::vector<std::string> kinds;
  std::optional<int> from;  // second of the day, inclusive
  std::optional<int> to;    // second of the day, inclusive
  bool errorsOnly = false;

  bool Matches(const Packet& p) const;
};

// Every kind name --type takes.
const std::vector<std::string>& KnownKinds();
// "08:00" or "08:00:30" as a second of the day.
std::optional<int> ParseTimeOfDay(const std::string& text);

// Something went wrong with the packet or around it: a bad frame, stray bytes, a NACK
// or ERR, no answer, a repeat, a duplicate, a silence, a remark of the decoder.
bool WentWrong(const Packet& p);

enum class Format { kText, kJson, kCsv };

struct OutputOptions {
  Format format = Format::kText;
  bool color = false;
  bool showFile = false;      // the file and line of each packet (text)
  bool showDirection = true;  // RX or TX (text); dump entries have none
};

// Writes packets one at a time: Begin, Write for each, End (JSON's brackets, CSV's
// header).
class PacketWriter {
 public:
  PacketWriter(std::ostream& out, OutputOptions options) : out_(out), options_(options) {}
  void Begin();
  void Write(const Packet& p);
  void End();

 private:
  std::ostream& out_;
  OutputOptions options_;
  bool first_ = true;
};

void WritePackets(std::ostream& out, std::span<const Packet* const> packets,
                  const OutputOptions& options);

}  // namespace pbxtrace
