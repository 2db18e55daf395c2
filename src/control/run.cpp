#include "control/run.h"

#include "core/results.h"
#include "link/packet_types.h"
#include "link/send_packet.h"

namespace pbx {

std::int32_t RunDriver(const HostInterface& host) {
  SendPacket(host, packet::kLinkEnd);
  host.SetLineControl(host.hostContext, 1);
  return PBX_RUN_ENDED;
}

}  // namespace pbx
