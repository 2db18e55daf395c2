#include "records/record_answer.h"

#include "core/host.h"
#include "core/ole_datetime.h"
#include "core/results.h"
#include "core/texts.h"
#include "link/control_packets.h"
#include "link/packet_types.h"
#include "platform/platform.h"

namespace pbx {

RecordResult AnswerRecord(const HostInterface& host, std::int32_t postResult) {
  if (postResult != 0 && StopRequested(host)) {
    SendNack(host);
    return {kAborted};
  }
  return {SendAck(host)};
}

RecordResult RefuseRecord(const HostInterface& host) {
  return {SendNack(host), true};
}

bool FitsLayout(const PbxMessage& message, std::uint8_t layout) {
  return DataOf(message).size() >= packet::RecordLength(layout);
}

RecordResult RefuseShortRecord(const HostInterface& host, const PbxMessage& message,
                               std::uint8_t layout) {
  Log(host, Now(), texts::kShortRecord, message.type, static_cast<int>(DataOf(message).size()),
      static_cast<int>(packet::RecordLength(layout)));
  return RefuseRecord(host);
}

}  // namespace pbx
