// SPDX-License-Identifier: Apache-2.0
#include "link/message.h"

#include <cstring>

#include "platform/platform.h"

namespace pbx {

void FreeMessage(PbxMessage* message) {
  if (message == nullptr) return;
  Sys().release(message->data);
  Sys().release(message);
}

PbxMessage* NewMessage(std::uint8_t type, std::span<const std::uint8_t> data) {
  auto* message = static_cast<PbxMessage*>(Sys().allocate(sizeof(PbxMessage)));
  if (message == nullptr) return nullptr;
  message->type = type;
  message->size = static_cast<std::uint16_t>(data.size());
  message->data = nullptr;
  if (!data.empty()) {
    message->data = static_cast<std::uint8_t*>(Sys().allocate(data.size()));
    if (message->data == nullptr) {
      Sys().release(message);
      return nullptr;
    }
    std::memcpy(message->data, data.data(), data.size());
  }
  return message;
}

PbxMessage* CopyMessage(const PbxMessage* message) {
  if (message == nullptr) return nullptr;
  return NewMessage(message->type, DataOf(*message));
}

int CompareMessages(const PbxMessage* first, const PbxMessage* second) {
  if (first == nullptr || second == nullptr) return -1;
  if (first->data == nullptr || second->data == nullptr) return -1;
  if (first->size != second->size) return -1;
  for (std::size_t i = 0; i < first->size; ++i) {
    if (first->data[i] != second->data[i]) return first->data[i] < second->data[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace pbx
