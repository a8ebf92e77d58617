/*
 * Keeps one process-wide function pointer and calls it at every point passed.
 */
#include "util/crash_points.hpp"

#include <atomic>

namespace orvik {
namespace {

std::atomic<CrashPointHook> g_hook{nullptr};

}  // namespace

void crash_point(std::string_view name) {
  if (auto hook = g_hook.load(std::memory_order_acquire)) hook(name);
}

// Release pairs with the acquire in crash_point: the hook sees everything written before it was
// set.
void set_crash_point_hook(CrashPointHook hook) { g_hook.store(hook, std::memory_order_release); }

}  // namespace orvik
