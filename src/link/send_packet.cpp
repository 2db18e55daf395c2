// SPDX-License-Identifier: Apache-2.0
#include "link/send_packet.h"

#include <array>

#include "core/log.h"
#include "core/ole_datetime.h"
#include "core/results.h"
#include "core/texts.h"
#include "link/frame.h"
#include "link/packet_types.h"
#include "platform/platform.h"
#include "trace/trace.h"

namespace pbx {

LineResult SendPacket(const HostInterface& host, std::uint8_t type,
                      std::span<const std::uint8_t> data) {
  if (data.size() > kMaxSendData) {
    Log(host, Now(), texts::kPacketSendFailed, type, -1);
    return kWriteFailed;
  }
  std::array<std::uint8_t, kMaxSendFrame> frame;
  const std::size_t length = BuildFrame(type, data, frame);

  const std::int32_t result =
      host.WriteBytes(host.hostContext, frame.data(), static_cast<std::int32_t>(length));
  if (result == PBX_IO_ABORT) return kAborted;
  if (result != PBX_IO_OK) {
    Log(host, Now(), texts::kPacketSendFailed, type, result);
    return kWriteFailed;
  }
  // The login frame carries the password: its data and checksum are traced as '*'.
  const std::size_t maskFrom = type == packet::kHostLogin ? kTypeOffset + 1 : kNoMask;
  WriteTrace(host, TraceDirection::kTransmitted, std::span(frame.data(), length), maskFrom);
  SleepMs(kPauseAfterPacketMs);
  return kSent;
}

}  // namespace pbx
