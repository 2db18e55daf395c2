// SPDX-License-Identifier: Apache-2.0
// Smoke tests in real time: a sleep and a write of the POSIX table that a signal
// interrupts still finish what they were asked to do.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace pbx {
namespace {

using Clock = std::chrono::steady_clock;

// A handler installed without SA_RESTART, so blocking calls return EINTR.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

TEST(PosixSmoke, SleepInterruptedBySignals_SleepsTheWholeTime) {
  const InterruptingSignal signal;
  const pthread_t sleeper = pthread_self();
  std::thread interrupter([sleeper] {
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  const auto start = Clock::now();
  SystemPlatform().sleepMs(120);
  const auto slept = Clock::now() - start;
  interrupter.join();
  EXPECT_GE(slept, std::chrono::milliseconds(120));
}

TEST(PosixSmoke, WriteInterruptedBySignals_WritesEveryByte) {
  const InterruptingSignal signal;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than a pipe holds, so the write blocks and the signals catch it inside.
  std::vector<char> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7 + i / 251);
  std::atomic<bool> written{false};
  bool ok = false;
  std::thread writer([&] {
    ok = SystemPlatform().write(fds[1], data.data(), data.size());
    written = true;
  });
  std::vector<char> read;
  std::vector<char> chunk(4096);
  for (int round = 0; read.size() < data.size(); ++round) {
    if (round % 16 == 0 && !written) pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = ::read(fds[0], chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    read.insert(read.end(), chunk.begin(), chunk.begin() + n);
  }
  writer.join();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(ok);
  EXPECT_EQ(read, data);
}

}  // namespace
}  // namespace pbx
