// SPDX-License-Identifier: Apache-2.0
#include "records/record_answer.h"

#include "core/host.h"
#include "core/log.h"
#include "core/ole_datetime.h"
#include "core/results.h"
#include "core/texts.h"
#include "link/control_packets.h"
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

RecordResult RefuseShortRecord(const HostInterface& host, const PbxMessage& message,
                               std::size_t layoutBytes) {
  Log(host, Now(), texts::kShortRecord, message.type, static_cast<int>(DataOf(message).size()),
      static_cast<int>(layoutBytes));
  return RefuseRecord(host);
}

}  // namespace pbx
