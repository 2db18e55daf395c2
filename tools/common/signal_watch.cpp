// SPDX-License-Identifier: Apache-2.0
#include "common/signal_watch.h"

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace pbx::common {

struct SignalWatch::Masks {
  sigset_t watched;
  sigset_t previous;
};

SignalWatch::SignalWatch() : masks_(std::make_unique<Masks>()) {
  sigemptyset(&masks_->watched);
  sigaddset(&masks_->watched, SIGINT);
  sigaddset(&masks_->watched, SIGTERM);
  sigaddset(&masks_->watched, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &masks_->watched, &masks_->previous);
}

SignalWatch::~SignalWatch() {
  pthread_sigmask(SIG_SETMASK, &masks_->previous, nullptr);
}

int SignalWatch::Wait(int ms) {
  const timespec timeout{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  const int signal = sigtimedwait(&masks_->watched, nullptr, &timeout);
  return signal > 0 ? signal : 0;
}

}  // namespace pbx::common
