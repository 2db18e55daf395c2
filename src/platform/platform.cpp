// SPDX-License-Identifier: Apache-2.0
#include "platform/platform.h"

#include <atomic>

namespace pbx {
namespace {

std::atomic<const Platform*> installed{nullptr};

}  // namespace

const Platform& Sys() {
  const Platform* p = installed.load(std::memory_order_acquire);
  return p != nullptr ? *p : SystemPlatform();
}

void InstallPlatform(const Platform* platform) {
  installed.store(platform, std::memory_order_release);
}

}  // namespace pbx
