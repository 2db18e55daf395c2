// SPDX-License-Identifier: Apache-2.0
#include "link/control_packets.h"

#include "core/host.h"
#include "core/log.h"
#include "core/ole_datetime.h"
#include "core/results.h"
#include "core/texts.h"
#include "link/packet_types.h"
#include "link/send_packet.h"
#include "platform/platform.h"

namespace pbx {
namespace {

// Waits `kLineControlWaits` steps with the line control at `level`; false when
// the host asked to stop during them.
bool HoldLineControl(const HostInterface& host, int level) {
  host.SetLineControl(host.hostContext, level);
  for (int i = 0; i < kLineControlWaits; ++i) {
    SleepMs(kLineControlStepMs);
    if (StopRequested(host)) return false;
  }
  return true;
}

template <typename S>
LineResult WriteUnframed(const HostInterface& host, std::uint8_t byte, const S& failureLine) {
  const std::int32_t r = host.WriteBytes(host.hostContext, &byte, 1);
  if (r == PBX_IO_ABORT) return kAborted;
  if (r != PBX_IO_OK) {
    Log(host, Now(), failureLine, r);
    return kWriteFailed;
  }
  return kSent;
}

template <typename S>
LineResult SendAnswer(const HostInterface& host, const S& line, std::uint8_t type) {
  Log(host, Now(), line);
  return SendPacket(host, type);
}

}  // namespace

LineResult StartLink(const HostInterface& host) {
  const PbxDateTime started = Now();
  SendPacket(host, packet::kLinkEnd);  // whatever it gives, the sequence goes on
  if (!HoldLineControl(host, 1) || !HoldLineControl(host, 0)) return kAborted;
  Log(host, started, texts::kInicollSent);

  for (int i = 0; i < kUnframedStartCount; ++i) {
    const LineResult r = WriteUnframed(host, kUnframedStartByte, texts::kInicoll1Failed);
    if (r != kSent) return r;
  }
  const LineResult r = WriteUnframed(host, kUnframedEndByte, texts::kInicoll2Failed);
  if (r != kSent) return r;
  return SendPacket(host, packet::kLinkStart);
}

LineResult SendAck(const HostInterface& host) {
  return SendAnswer(host, texts::kAckSent, packet::kAck);
}
LineResult SendNack(const HostInterface& host) {
  return SendAnswer(host, texts::kNackSent, packet::kNack);
}
LineResult SendErr(const HostInterface& host) {
  return SendAnswer(host, texts::kErrSent, packet::kErr);
}

}  // namespace pbx
