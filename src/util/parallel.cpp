/*
 * Spreads index loops over threads, an atomic counter handing each index to one of them.
 * parallel_for uses a lasting pool plus the caller and waits for finished indices, not for
 * helpers; run_on_own_threads starts threads for one call and joins them. Both borrow the body, so
 * they must not return while a call to it can still run.
 */
#include "util/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/executor.hpp"

namespace orvik {
namespace {

ThreadPool& data_pool() {
  // Never deleted, so no pool destructor runs at exit.
  static ThreadPool* pool = [] {
    size_t n = std::max(1u, std::thread::hardware_concurrency());
    return new ThreadPool("parallel", n, n);
  }();
  return *pool;
}

struct Loop {
  size_t count;
  const std::function<void(size_t)>* body;
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
  std::mutex mutex;
  std::condition_variable done;

  // Takes indices until none are left; returns after its last finished index.
  void run() {
    size_t mine = 0;
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      (*body)(i);
      ++mine;
    }
    // Only the runner that completes the total notifies: with count 10 and shares of 6 and 4, the
    // later one sees 6 + 4. Taking the mutex keeps the notification from falling between the
    // waiter's check and its sleep.
    if (mine && finished.fetch_add(mine) + mine == count) {
      std::lock_guard lock(mutex);
      done.notify_all();
    }
  }
};

}  // namespace

size_t parallel_width() { return std::max(1u, std::thread::hardware_concurrency()); }

void parallel_for(size_t count, const std::function<void(size_t)>& body) {
  if (count == 0) return;
  if (count == 1) {
    body(0);
    return;
  }
  // Shared with the helpers, since a queued one may start after this call has returned and still
  // reads next and count.
  auto loop = std::make_shared<Loop>();
  loop->count = count;
  loop->body = &body;
  size_t helpers = std::min(count, parallel_width()) - 1;
  for (size_t h = 0; h < helpers; ++h) data_pool().submit([loop] { loop->run(); });
  loop->run();
  std::unique_lock lock(loop->mutex);
  loop->done.wait(lock, [&] { return loop->finished.load() == count; });
  // Helpers that start after this point find no index left and never touch `body`.
}

std::expected<void, std::string> run_on_own_threads(size_t threads, size_t count,
                                                    const std::function<void(size_t)>& body) {
  // The threads wait at a gate until all are started, so a pool that cannot be built runs nothing.
  enum class Gate { Closed, Open, Abandoned };
  std::mutex mutex;
  std::condition_variable opened;
  Gate gate = Gate::Closed;
  std::atomic<size_t> next{0};
  auto work = [&] {
    {
      std::unique_lock lock(mutex);
      opened.wait(lock, [&] { return gate != Gate::Closed; });
      if (gate == Gate::Abandoned) return;
    }
    for (size_t i; (i = next.fetch_add(1)) < count;) body(i);
  };
  const size_t wanted = std::min(threads, count);
  std::vector<std::thread> pool;
  std::string error;
  try {
    pool.reserve(wanted);
    while (pool.size() < wanted) pool.emplace_back(work);
  } catch (const std::system_error& e) {
    error = e.what();
  } catch (const std::bad_alloc& e) {
    error = e.what();
  }
  {
    std::lock_guard lock(mutex);
    // Threads already started need an answer on failure too, or the joins below would never
    // return.
    gate = error.empty() ? Gate::Open : Gate::Abandoned;
  }
  opened.notify_all();
  for (auto& thread : pool) thread.join();
  if (!error.empty()) return std::unexpected(error);
  return {};
}

}  // namespace orvik
