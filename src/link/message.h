// SPDX-License-Identifier: Apache-2.0
// PbxMessage: one validated packet received from the exchange.
//
// The record and its data block are separate blocks from the platform's
// allocator, owned by whoever holds the message; FreeMessage releases both.
// Inside the driver a message is held by a MessagePtr, which frees it on every
// path.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace pbx {

struct PbxMessage {
  std::uint8_t type;   // the packet type byte
  std::uint16_t size;  // number of data bytes, LM - 4: wide enough for any LM
  std::uint8_t* data;  // exactly `size` bytes; null when size is 0
};

// Releases the data block and the record; null is ignored.
void FreeMessage(PbxMessage* message);

// A separately owned copy (the copy of a message without data has no data block);
// null for a null argument or when memory runs out.
PbxMessage* CopyMessage(const PbxMessage* message);

// 0 when both exist, both have data, and their sizes and data bytes are equal (the
// type is not compared). -1 when either is null, either has no data, or the sizes
// differ; otherwise -1 or 1 at the first differing byte (unsigned). Callers test
// only for 0.
int CompareMessages(const PbxMessage* first, const PbxMessage* second);

// A new message of `type` holding a copy of `data`; null when memory runs out.
PbxMessage* NewMessage(std::uint8_t type, std::span<const std::uint8_t> data);

struct MessageDeleter {
  void operator()(PbxMessage* message) const { FreeMessage(message); }
};
using MessagePtr = std::unique_ptr<PbxMessage, MessageDeleter>;

inline std::span<const std::uint8_t> DataOf(const PbxMessage& message) {
  return {message.data, message.data != nullptr ? message.size : std::size_t{0}};
}

}  // namespace pbx
