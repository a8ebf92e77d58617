// Where work runs.
//
// - The asynchronous executor runs command bodies: a fixed set of worker threads taking tasks in
//   order of submission.
// - The blocking pool runs file and database work. It grows a thread when every thread is busy (up
//   to a cap) so that a blocking task that waits for another never starves it; idle threads leave
//   after a while. A task that throws answers "task aborted: <error>".
//
// Both are process-wide and live until the process ends.
#pragma once

#include <expected>
#include <functional>
#include <future>
#include <string>
#include <type_traits>

namespace orvik {

class ThreadPool {
 public:
  // `min_threads` stay for the pool's life; up to `max_threads` are started on demand.
  ThreadPool(std::string name, size_t min_threads, size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void submit(std::function<void()> task);

 private:
  struct Impl;
  Impl* impl_;
};

ThreadPool& async_executor();
ThreadPool& blocking_pool();

// Runs `fn` on the blocking pool. The future yields fn's result, or "task aborted: <error>" when
// fn threw. `fn` returns either a plain value or a std::expected<T, std::string>, which is passed
// through as it is.
template <typename F>
auto spawn_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  using Out = std::conditional_t<requires { typename R::error_type; }, R, std::expected<R, std::string>>;
  auto promise = std::make_shared<std::promise<Out>>();
  auto future = promise->get_future();
  blocking_pool().submit([promise, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value(Out{});
      } else {
        promise->set_value(Out(fn()));
      }
    } catch (const std::exception& e) {
      promise->set_value(std::unexpected(std::string("task aborted: ") + e.what()));
    } catch (...) {
      promise->set_value(std::unexpected(std::string("task aborted: unknown error")));
    }
  });
  return future;
}

// Runs `fn` on the blocking pool and waits for it.
template <typename F>
auto run_blocking(F fn) {
  return spawn_blocking(std::move(fn)).get();
}

// Starts a named thread that runs on its own and is not joined (background loops that live as long
// as the process or end by themselves). Names are cut to the system's 15 characters.
void spawn_named_thread(const std::string& name, std::function<void()> body);
// The same, answering false (instead of throwing) when the system refuses the thread.
bool try_spawn_named_thread(const std::string& name, std::function<void()> body);

}  // namespace orvik
