// SPDX-License-Identifier: Apache-2.0
#include "support/paced_exchange.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pbx::bench {
namespace {

std::int64_t MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Timed behaviour of the exchange (resends, wake-up calls) is looked at this often
// when the line is quiet.
constexpr std::int64_t kIdleWakeNs = 5'000'000;

}  // namespace

std::int64_t LocalWallMs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  tm local{};
  localtime_r(&t.tv_sec, &local);
  return (static_cast<std::int64_t>(t.tv_sec) + local.tm_gmtoff) * 1000 + t.tv_nsec / 1000000;
}

PacedExchange::PacedExchange(int masterFd, int baud, pbxsim::Config config)
    : fd_(masterFd),
      byteNs_(10 * 1000000000LL / baud),
      exchange_(std::move(config), [] { return LocalWallMs(); }) {}

PacedExchange::~PacedExchange() {
  Stop();
}

void PacedExchange::Start() {
  thread_ = std::thread([this] { Loop(); });
}

void PacedExchange::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void PacedExchange::TakeIncoming(std::int64_t now) {
  std::uint8_t buffer[256];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      rxFreeNs_ = std::max(rxFreeNs_, now) + byteNs_;
      incoming_.push_back({rxFreeNs_, buffer[i]});
    }
  }
  while (!incoming_.empty() && incoming_.front().atNs <= now) {
    const std::uint8_t b = incoming_.front().byte;
    incoming_.pop_front();
    exchange_.OnWrite(std::span(&b, 1));
  }
}

void PacedExchange::Transmit(std::int64_t now) {
  // Start every byte whose turn has come; a quiet transmitter starts the next one now.
  while (txFreeNs_ <= now) {
    const auto b = exchange_.ReadByte();
    if (!b) {
      txBusy_ = false;
      break;
    }
    const std::int64_t start = txBusy_ ? txFreeNs_ : now;
    worstLatenessNs_ = std::max(worstLatenessNs_, now - start);
    txFreeNs_ = start + byteNs_;
    txBusy_ = true;
    outgoing_.push_back({txFreeNs_, *b});
  }
  // Hand the driver's side what has fully arrived. A full pseudo-terminal buffer
  // keeps the rest for the next round (a real line would overrun instead).
  std::uint8_t ready[256];
  std::size_t count = 0;
  while (count < outgoing_.size() && outgoing_[count].atNs <= now && count < sizeof ready) {
    ready[count] = outgoing_[count].byte;
    ++count;
  }
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = write(fd_, ready + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ++blockedWrites_;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  outgoing_.erase(outgoing_.begin(), outgoing_.begin() + static_cast<std::ptrdiff_t>(done));
}

ExchangeCounters PacedExchange::counters() const {
  ExchangeCounters c;
  c.acksReceived = acks_.load();
  c.pollsReceived = polls_.load();
  c.recordsSent = sent_.load();
  c.resends = resends_.load();
  c.recordsAcked = acked_.load();
  c.noRecordAnswers = noRecords_.load();
  c.loggedIn = loggedIn_.load();
  return c;
}

void PacedExchange::Publish() {
  const pbxsim::Stats& s = exchange_.stats();
  acks_ = static_cast<std::int64_t>(s.acksReceived);
  polls_ = static_cast<std::int64_t>(s.framesReceived[0x21]);
  sent_ = static_cast<std::int64_t>(s.recordsSent);
  resends_ = static_cast<std::int64_t>(s.duplicateSends);
  acked_ = static_cast<std::int64_t>(s.recordsAcked);
  noRecords_ = static_cast<std::int64_t>(s.noRecordAnswers);
  loggedIn_ = exchange_.loggedIn();
}

void PacedExchange::Loop() {
  while (!stop_) {
    const std::int64_t now = MonotonicNs();
    TakeIncoming(now);
    Transmit(now);
    Publish();

    std::int64_t wake = now + kIdleWakeNs;
    if (!incoming_.empty()) wake = std::min(wake, incoming_.front().atNs);
    if (!outgoing_.empty()) wake = std::min(wake, outgoing_.front().atNs);
    if (txBusy_) wake = std::min(wake, txFreeNs_);
    const std::int64_t waitNs = std::max<std::int64_t>(wake - MonotonicNs(), 0);
    timespec timeout{static_cast<time_t>(waitNs / 1000000000),
                     static_cast<long>(waitNs % 1000000000)};
    pollfd p{fd_, POLLIN, 0};
    ppoll(&p, 1, &timeout, nullptr);
  }
}

}  // namespace pbx::bench
