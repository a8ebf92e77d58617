/*
 * Runs queued tasks on detached worker threads that start on demand and leave after idling. One
 * mutex guards the queue and the counters, and one condition variable serves both workers waiting
 * for tasks and a destructor waiting for workers. Two process-wide pools are built on this, beside
 * helpers for standalone named threads.
 */
#include "util/executor.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace orvik {

namespace {
constexpr auto kIdleExit = std::chrono::seconds(10);

void set_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}
}  // namespace

struct ThreadPool::Impl {
  std::string name;
  size_t min_threads;
  size_t max_threads;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;

  void start_thread() {
    // Counted here, under the caller's lock, rather than in the new thread, so the cap and the
    // destructor's wait include threads that have not run yet.
    ++threads;
    std::thread([this] { worker(); }).detach();
  }

  void worker() {
    set_thread_name(name);
    std::unique_lock lock(mutex);
    for (;;) {
      if (queue.empty()) {
        ++idle;
        bool got = wake.wait_for(lock, kIdleExit, [&] { return stopping || !queue.empty(); });
        --idle;
        // Stopping ends a worker only once the queue is empty, so tasks already submitted still
        // run.
        if (stopping && queue.empty()) break;
        // Ten seconds passed without work: threads above the minimum leave, the others wait again.
        if (!got && threads > min_threads) break;
        if (queue.empty()) continue;
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      task();
      // Destroys the task's captures while unlocked, since their destructors may submit to this
      // pool.
      task = nullptr;
      lock.lock();
    }
    --threads;
    // Wakes the destructor, which waits on the same condition for the count to reach zero.
    wake.notify_all();
  }
};

ThreadPool::ThreadPool(std::string name, size_t min_threads, size_t max_threads)
    : impl_(new Impl{std::move(name), min_threads, std::max(max_threads, min_threads)}) {
  std::lock_guard lock(impl_->mutex);
  for (size_t i = 0; i < impl_->min_threads; ++i) impl_->start_thread();
}

ThreadPool::~ThreadPool() {
  {
    std::unique_lock lock(impl_->mutex);
    impl_->stopping = true;
    impl_->wake.notify_all();
    impl_->wake.wait(lock, [&] { return impl_->threads == 0; });
  }
  delete impl_;
}

void ThreadPool::submit(std::function<void()> task) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(task));
  // A woken worker counts as idle until it retakes the lock, so idle threads are compared with the
  // queue's length: with one idle and two tasks queued, 1 < 2 starts another.
  if (impl_->idle < impl_->queue.size() && impl_->threads < impl_->max_threads) impl_->start_thread();
  impl_->wake.notify_one();
}

// Never deleted, so process exit does not wait for its tasks. An unknown core count reads as 0 and
// gives 4 threads.
ThreadPool& async_executor() {
  // Command bodies mostly wait on the blocking pool; a generous fixed set keeps them responsive.
  static ThreadPool* pool = new ThreadPool("async-worker", 0, std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

ThreadPool& blocking_pool() {
  static ThreadPool* pool = new ThreadPool("blocking", 0, 512);
  return *pool;
}

void spawn_named_thread(const std::string& name, std::function<void()> body) {
  std::thread([name, body = std::move(body)] {
    set_thread_name(name);
    body();
  }).detach();
}

bool try_spawn_named_thread(const std::string& name, std::function<void()> body) {
  try {
    spawn_named_thread(name, std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace orvik
