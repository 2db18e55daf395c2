// SPDX-License-Identifier: Apache-2.0
// A bounded queue between the MQTT thread and the database writer. A full queue
// holds the producer (the broker keeps what is not read yet); the consumer takes
// what came within a short wait, up to a batch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace pbx::hub {

template <typename T>
class BatchQueue {
 public:
  explicit BatchQueue(std::size_t limit) : limit_(limit) {}

  // Waits while the queue is full; false (the item not taken) once it is closed.
  bool Push(T item) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [this] { return closed_ || items_.size() < limit_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Up to max items: waits up to idle for the first, then up to gather for more.
  // Empty when nothing came (or the queue is closed and drained).
  std::vector<T> PopBatch(std::size_t max, std::chrono::milliseconds idle,
                          std::chrono::milliseconds gather) {
    std::unique_lock lock(mutex_);
    std::vector<T> batch;
    if (!notEmpty_.wait_for(lock, idle, [this] { return closed_ || !items_.empty(); }))
      return batch;
    const auto until = std::chrono::steady_clock::now() + gather;
    while (batch.size() < max) {
      while (!items_.empty() && batch.size() < max) {
        batch.push_back(std::move(items_.front()));
        items_.pop_front();
      }
      notFull_.notify_all();
      if (batch.size() >= max || closed_) break;
      if (!notEmpty_.wait_until(lock, until, [this] { return closed_ || !items_.empty(); })) break;
    }
    return batch;
  }

  // No more items taken; those queued are still handed out.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  bool drained() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace pbx::hub
