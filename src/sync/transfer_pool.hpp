// The threads of an engine's transfers, kept from one run to the next: a push or a journal page
// wakes threads that wait already instead of starting a set of its own each time, which on a busy
// machine costs more than a small push itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvik {

class TransferPool {
 public:
  TransferPool() = default;
  ~TransferPool();  // wakes and joins every thread; no run may be going on
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  // Calls body(i) for every i in [0, count) on up to `width` of the kept threads (started the
  // first time they are needed), which take the indices in ascending order; returns once every
  // call returned. Answers false, having run nothing, while another run holds the pool (a run
  // started from inside a body, or from a second thread) or when no thread can be started: the
  // caller then runs the work its own way. Bodies must not throw.
  bool run(size_t width, size_t count, const std::function<void(size_t)>& body);

  // Threads started so far.
  size_t threads() const;

 private:
  void work(size_t slot);

  mutable std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  uint64_t generation_ = 0;  // one more for every run
  size_t width_ = 0;         // the current run's threads: slots below it take part
  size_t working_ = 0;       // of those, the ones not finished yet
  bool busy_ = false;
  bool stopping_ = false;
  const std::function<void(size_t)>* body_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;  // the next index to hand out, under mutex_
};

// Calls body(i) for every i in [0, count) on up to `width` threads that wait anyway: the kept
// threads of `pool` when it is given and free, else as many new threads of its own. Answers false,
// having run nothing, when `width` or `count` is below 2 or no thread could run it: the caller then
// runs the work its own way.
bool run_on_transfer_threads(TransferPool* pool, size_t width, size_t count,
                             const std::function<void(size_t)>& body);

}  // namespace orvik
