// The shared data-parallel pool: loops over index ranges spread across one thread per core.
//
// The calling thread takes part in its own loop, so a loop started from inside another loop's body
// (or from a pool thread) always makes progress. Bodies must not throw; an exception that escapes
// a body ends the process.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace orvik {

// Calls body(i) for every i in [0, count), in parallel, and returns when all calls have returned.
void parallel_for(size_t count, const std::function<void(size_t)>& body);

// Maps every element in parallel; the result keeps the input's order.
template <typename T, typename F>
auto parallel_map(const std::vector<T>& items, F fn) {
  using R = decltype(fn(items[0]));
  std::vector<R> out(items.size());
  parallel_for(items.size(), [&](size_t i) { out[i] = fn(items[i]); });
  return out;
}

// Number of threads the pool spreads work over (the calling thread included).
size_t parallel_width();

// Calls body(i) for every i in [0, count) on a pool of its own: `threads` new threads (no more
// than `count`), which take indices in ascending order and are joined before it returns. For work
// that mostly waits (child processes), sized by the caller rather than by the cores. Bodies must
// not throw. When a thread cannot be started nothing runs, and the error is the system's text.
std::expected<void, std::string> run_on_own_threads(size_t threads, size_t count,
                                                    const std::function<void(size_t)>& body);

}  // namespace orvik
