// SPDX-License-Identifier: Apache-2.0
#include "link/receive_packet.h"

#include <array>
#include <cstdio>

#include "core/log.h"
#include "core/ole_datetime.h"
#include "core/texts.h"
#include "link/control_packets.h"
#include "link/frame.h"
#include "link/frame_decoder.h"
#include "platform/platform.h"
#include "trace/trace.h"

namespace pbx {
namespace {

// Every byte read in one call, up to its size, for the trace.
static_assert(kCaptureSize <= kMaxTracedBytes, "a capture is traced with one write");
struct Capture {
  std::array<std::uint8_t, kCaptureSize> bytes;
  std::size_t count = 0;

  void Add(std::uint8_t b) {
    if (count < bytes.size()) bytes[count++] = b;
  }
  void Trace(const HostInterface& host) const {
    if (count > 0) WriteTrace(host, TraceDirection::kReceived, std::span(bytes.data(), count));
  }
};

// The line went quiet part-way through a frame: report how far it got, and NACK
// it so the exchange sends it again rather than forgetting a record that never
// arrived.
void ReportIncomplete(const HostInterface& host, const FrameDecoder& decoder) {
  char type[3] = "--";
  if (const auto t = decoder.type()) std::snprintf(type, sizeof type, "%02X", *t);
  Log(host, Now(), texts::kIncompletePacket, type, static_cast<int>(decoder.state()),
      decoder.position(), decoder.lengthMinusOne(), static_cast<int>(decoder.checksum()));
  SendNack(host);
}

template <typename S>
MessagePtr Refuse(const HostInterface& host, const Capture& capture, const S& line,
                  ReceiveStatus& status) {
  Log(host, Now(), line);
  capture.Trace(host);
  status = ReceiveStatus::kBadPacket;
  return nullptr;
}

// A frame whose checksum matched: trace it, check the block bytes, and make the
// message of its type and data.
MessagePtr Accept(const HostInterface& host, const Capture& capture, const FrameDecoder& decoder,
                  ReceiveStatus& status) {
  capture.Trace(host);
  const std::span<const std::uint8_t> body = decoder.body();
  status = ReceiveStatus::kBadPacket;
  if (body[0] != kBlockByte && body[1] != kBlockByte) {
    Log(host, Now(), texts::kBadBlockBytes);
    return nullptr;
  }
  MessagePtr message(NewMessage(body[2], body.subspan(3)));
  if (!message) {
    Log(host, Now(), texts::kNoMemoryForMessage);
    return nullptr;
  }
  status = ReceiveStatus::kMessage;
  return message;
}

}  // namespace

MessagePtr ReceivePacket(const HostInterface& host, ReceiveStatus& status) {
  FrameDecoder decoder;
  Capture capture;
  for (;;) {
    std::uint8_t byte = 0;
    const std::int32_t r = host.ReadByte(host.hostContext, &byte);
    if (r == PBX_IO_ABORT) {
      capture.Trace(host);
      status = ReceiveStatus::kAbort;
      return nullptr;
    }
    if (r != PBX_IO_OK) {
      if (decoder.position() != 0) ReportIncomplete(host, decoder);
      capture.Trace(host);
      status = ReceiveStatus::kNothing;
      return nullptr;
    }
    capture.Add(byte);

    using Result = FrameDecoder::Result;
    switch (decoder.Process(byte)) {
      case Result::kPending:
        continue;
      case Result::kFrame:
        return Accept(host, capture, decoder, status);
      case Result::kBadStartByte:
        return Refuse(host, capture, texts::kBadStartByte, status);
      case Result::kBadLength:
        return Refuse(host, capture, texts::kBadLength, status);
      case Result::kBadLengthComplement:
        return Refuse(host, capture, texts::kBadLengthComplement, status);
      case Result::kNoMemory:
        return Refuse(host, capture, texts::kNoMemoryForBody, status);
      case Result::kBadChecksum:
        return Refuse(host, capture, texts::kBadChecksum, status);
    }
  }
}

}  // namespace pbx
