// SPDX-License-Identifier: Apache-2.0
#include "support/virtual_line.h"

#include "support/bench_platform.h"

namespace pbx::bench {

void VirtualLine::Attach(LeanHost& host) {
  host.readByte = [this](std::uint8_t* byte) { return Read(byte); };
  host.writeBytes = [this](const std::uint8_t* bytes, std::int32_t count) {
    exchange->OnWrite(std::span(bytes, static_cast<std::size_t>(count)));
    return PBX_IO_OK;
  };
  host.lineControl = [this](int level) { exchange->OnLineControl(level); };
}

std::int32_t VirtualLine::Read(std::uint8_t* byte) {
  while (traffic != nullptr && nextRecord < traffic->size() &&
         (*traffic)[nextRecord].timeMs <= BenchPlatform::nowMs()) {
    exchange->Hold((*traffic)[nextRecord++]);
  }
  if (const auto b = exchange->ReadByte()) {
    *byte = *b;
    return PBX_IO_OK;
  }
  BenchPlatform::WaitMs(readTimeoutMs);
  return 1;
}

}  // namespace pbx::bench
