// SPDX-License-Identifier: Apache-2.0
#include "records/dump_file.h"

#include "core/file_appender.h"
#include "core/ole_datetime.h"
#include "platform/platform.h"

namespace pbx {

void AppendPacketDump(const char* fileName, std::span<const std::uint8_t> data) {
  FileAppender file(fileName);
  if (!file.ok()) return;

  char now[24];
  const std::size_t nowLength = FormatDateTime(Now(), kFormatDayMinute, now);
  file.Put("\r\n");
  file.Put(std::string_view(now, nowLength));
  file.Put("\r\n");
  for (const std::uint8_t b : data.first(data.size() < kDumpBytes ? data.size() : kDumpBytes))
    file.PutHex(b);
  file.Put("\r\n");
  file.Finish();  // a failed write is dropped with the entry
}

}  // namespace pbx
