#include "records/dump_file.h"

#include "core/file_appender.h"
#include "core/ole_datetime.h"
#include "platform/platform.h"

namespace pbx {

void ByteToHex(std::uint8_t byte, std::span<char, 2> out) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  out[0] = kDigits[byte >> 4];
  out[1] = kDigits[byte & 0x0F];
}

void AppendPacketDump(const char* fileName, std::span<const std::uint8_t> data) {
  FileAppender file(fileName);
  if (!file.ok()) return;

  char now[24];
  const std::size_t nowLength = FormatDateTime(Now(), kFormatDayMinute, now);
  file.Put("\r\n");
  file.Put(std::string_view(now, nowLength));
  file.Put("\r\n");
  for (const std::uint8_t b : data.first(data.size() < kDumpBytes ? data.size() : kDumpBytes)) {
    char hex[2];
    ByteToHex(b, hex);
    file.Put(std::string_view(hex, 2));
    file.Put(' ');
  }
  file.Put("\r\n");
  file.Finish();  // a failed write is dropped with the entry
}

}  // namespace pbx
