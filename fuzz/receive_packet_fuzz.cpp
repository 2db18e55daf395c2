// SPDX-License-Identifier: Apache-2.0
// Any byte stream and any sequence of ReadByte results: the receiver never
// crashes, never leaks, never reads out of bounds, reports only its four
// statuses, and returns a message exactly when it reports one.
#include <cstdlib>

#include "fuzz_platform.h"
#include "link/receive_packet.h"

namespace {

pbx::fuzz::ScriptedLine line;

HostInterface MakeHost() {
  HostInterface host{};
  host.ReadByte = [](void*, std::uint8_t* b) -> std::int32_t { return line.Next(b); };
  host.WriteBytes = [](void*, const std::uint8_t*, std::int32_t) -> std::int32_t { return 0; };
  host.Log = [](void*, const PbxDateTime*, const char*) -> std::int32_t { return 0; };
  host.portNumber = 1;
  return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pbx::InstallPlatform(&pbx::fuzz::kFuzzPlatform);
  line = {std::span(data, size)};
  const HostInterface host = MakeHost();
  while (!line.done()) {
    pbx::ReceiveStatus status{};
    const pbx::MessagePtr message = pbx::ReceivePacket(host, status);
    switch (status) {
      case pbx::ReceiveStatus::kMessage:
        if (!message || (message->size > 0) != (message->data != nullptr)) std::abort();
        for (std::size_t i = 0; i < message->size; ++i) (void)*(volatile std::uint8_t*)&message->data[i];
        break;
      case pbx::ReceiveStatus::kNothing:
      case pbx::ReceiveStatus::kBadPacket:
      case pbx::ReceiveStatus::kAbort:
        if (message) std::abort();
        break;
      default:
        std::abort();
    }
  }
  return 0;
}
