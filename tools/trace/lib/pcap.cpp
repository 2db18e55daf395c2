// SPDX-License-Identifier: Apache-2.0
#include "pcap.h"

#include <string_view>

namespace pbxtrace {

namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 0x00000001;
constexpr uint32_t kEnhancedPacket = 0x00000006;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kEndOfOptions = 0;
constexpr uint16_t kComment = 1;
constexpr uint16_t kSectionUserApplication = 4;
constexpr uint16_t kInterfaceName = 2;
constexpr uint16_t kPacketFlags = 2;
constexpr uint32_t kInbound = 1;
constexpr uint32_t kOutbound = 2;

// A block being built: its body, then Finish puts the type and lengths around it.
class Block {
 public:
  void U16(uint16_t v) {
    body_ += static_cast<char>(v & 0xFF);
    body_ += static_cast<char>(v >> 8);
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i)
      body_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void Bytes(std::string_view bytes) {
    body_ += bytes;
    Pad();
  }
  void Option(uint16_t code, std::string_view value) {
    U16(code);
    U16(static_cast<uint16_t>(value.size()));
    Bytes(value);
  }
  void OptionU32(uint16_t code, uint32_t value) {
    U16(code);
    U16(4);
    U32(value);
  }
  void EndOptions() {
    U16(kEndOfOptions);
    U16(0);
  }
  void Finish(std::ostream& out, uint32_t type) {
    Block whole;
    const auto length = static_cast<uint32_t>(body_.size() + 12);
    whole.U32(type);
    whole.U32(length);
    whole.body_ += body_;
    whole.U32(length);
    out << whole.body_;
  }

 private:
  void Pad() {
    while (body_.size() % 4 != 0)
      body_ += '\0';
  }

  std::string body_;
};

}  // namespace

void PcapWriter::Begin(const std::string& comment, const std::string& program) {
  Block section;
  section.U32(kByteOrderMagic);
  section.U16(1);  // version 1.0
  section.U16(0);
  section.U32(0xFFFFFFFF);  // section length: not given
  section.U32(0xFFFFFFFF);
  section.Option(kComment, comment);
  section.Option(kSectionUserApplication, program);
  section.EndOptions();
  section.Finish(out_, kSectionHeader);

  Block interface;
  interface.U16(kPcapLinkType);
  interface.U16(0);
  interface.U32(0);  // no snapshot length: every byte of a line
  interface.Option(kInterfaceName, "the driver's serial line");
  interface.EndOptions();
  interface.Finish(out_, kInterfaceDescription);
}

void PcapWriter::Write(const TraceLine& line, int64_t utcMicroseconds) {
  const bool rx = line.direction == Direction::kReceived;
  std::string data;
  data += static_cast<char>(rx ? 1 : 2);
  data += '\0';
  data.append(reinterpret_cast<const char*>(line.bytes.data()), line.bytes.size());
  const auto when = static_cast<uint64_t>(utcMicroseconds);
  Block packet;
  packet.U32(0);  // the interface
  packet.U32(static_cast<uint32_t>(when >> 32));
  packet.U32(static_cast<uint32_t>(when & 0xFFFFFFFF));
  packet.U32(static_cast<uint32_t>(data.size()));
  packet.U32(static_cast<uint32_t>(data.size()));
  packet.Bytes(data);
  packet.OptionU32(kPacketFlags, rx ? kInbound : kOutbound);
  packet.EndOptions();
  packet.Finish(out_, kEnhancedPacket);
}

}  // namespace pbxtrace
