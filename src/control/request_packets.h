// SPDX-License-Identifier: Apache-2.0
// The packet of each request code: its type, how its data bytes are made from the
// request slot, and the operator line that announces it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "pbxdriver/pbxdriver.h"

namespace pbx {

// The driver's own request codes.
inline constexpr std::string_view kCodeLinkStart = "INICOLL";
inline constexpr std::string_view kCodeHostLogin = "STARTHOST";
inline constexpr std::string_view kCodeSetClock = "IMPORADATA";
inline constexpr std::string_view kCodeCollect = "L_TOT_REC";

// The environment setting that holds the host-login password. Read each time the
// "STARTHOST" packet is built; unset means an empty password (ten blanks).
inline constexpr const char* kHostPasswordSetting = "PBX_HOST_PASSWORD";
inline constexpr std::size_t kHostPasswordLength = 10;

// The data bytes of one request packet; the longest is the host login.
inline constexpr std::size_t kMaxRequestData = kHostPasswordLength;
struct RequestData {
  std::array<std::uint8_t, kMaxRequestData> bytes{};
  std::size_t size = 0;

  void Add(std::uint8_t b) {
    if (size < bytes.size()) bytes[size++] = b;
  }
  void Add(std::span<const std::uint8_t> more) {
    for (const std::uint8_t b : more)
      Add(b);
  }
  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// What a request is built from: the host (for its log), the slot, and the moment
// read once for the whole send.
struct RequestSource {
  const HostInterface& host;
  const HostRequest& slot;
  PbxDateTime now;
};

struct RequestPacket {
  std::string_view code;
  std::uint8_t type;
  // Fills the data bytes. False when the request cannot be sent as it stands;
  // the reason is already logged and the request is refused like an unknown one.
  // Null for "INICOLL": the link start sends its own packets.
  bool (*build)(const RequestSource& source, RequestData& data);
  // Logs the line that announces the packet, before it is written. Null for
  // "INICOLL": the link start logs its own lines.
  void (*announce)(const RequestSource& source);
};

// The entry whose code equals `code` exactly, or null when the code is unknown.
const RequestPacket* FindRequestPacket(std::string_view code);

// The clock-setting data of "IMPORADATA" for `now`: day, month, year high byte,
// year low byte, hour, minute.
RequestData ClockData(const PbxDateTime& now);

}  // namespace pbx
