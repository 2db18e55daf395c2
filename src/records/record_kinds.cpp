// SPDX-License-Identifier: Apache-2.0
#include "records/record_kinds.h"

#include "records/dump_file.h"

namespace pbx {

RecordResult HandleRecord(const HostInterface& host, const RecordKind& kind, PbxMessage& record) {
  if (kind.dumpedOnArrival) AppendPacketDump(kPacketDumpFile, DataOf(record));
  if (DataOf(record).size() < kind.dataBytes)
    return RefuseShortRecord(host, record, kind.dataBytes);
  return kind.decode(host, record);
}

}  // namespace pbx
