/*
 * Runs indexed work on threads that sleep between runs. A run publishes its body and counts under
 * the mutex, raises the generation to wake the workers and waits until the last participant
 * reports back. Workers draw indices from one shared counter, so a slow index does not hold up the
 * others.
 */
#include "sync/transfer_pool.hpp"

#include <algorithm>
#include <system_error>

#include "util/parallel.hpp"

namespace orvik {

TransferPool::~TransferPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

size_t TransferPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void TransferPool::work(size_t slot) {
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Comparing generations rather than relying on the signal means a thread that begins waiting
    // after the notify still joins the run.
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    if (slot >= width_) continue;  // not part of this run
    while (next_ < count_) {
      const size_t i = next_++;
      // Released around the body so that the other workers can draw indices meanwhile.
      lock.unlock();
      (*body_)(i);
      lock.lock();
    }
    if (--working_ == 0) done_.notify_all();
  }
}

bool TransferPool::run(size_t width, size_t count, const std::function<void(size_t)>& body) {
  std::unique_lock lock(mutex_);
  if (busy_ || stopping_) return false;
  width = std::min(width, count);
  while (threads_.size() < width) {
    try {
      threads_.emplace_back([this, slot = threads_.size()] { work(slot); });
    } catch (const std::system_error&) {
      break;
    }
  }
  // If 4 threads are wanted and only 3 could be started, the run goes on with 3.
  width = std::min(width, threads_.size());
  if (width == 0) return false;
  busy_ = true;
  body_ = &body;
  count_ = count;
  next_ = 0;
  width_ = width;
  working_ = width;
  ++generation_;
  wake_.notify_all();
  // body_ points at the caller's function, so returning before the last worker finishes would
  // leave it dangling.
  done_.wait(lock, [&] { return working_ == 0; });
  body_ = nullptr;
  busy_ = false;
  return true;
}

bool run_on_transfer_threads(TransferPool* pool, size_t width, size_t count,
                             const std::function<void(size_t)>& body) {
  width = std::min(width, count);
  if (width <= 1) return false;
  if (pool && pool->run(width, count, body)) return true;
  return run_on_own_threads(width, count, body).has_value();
}

}  // namespace orvik
