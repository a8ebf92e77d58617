// Named points inside multi-step writes where a test may end the process on the spot, to show that
// whatever a crash there leaves behind is put right by the next run. Without a hook, passing a
// point costs one atomic load and does nothing.
//
// Thread-safe: the hook is set once, before any work starts, and read without a lock.
#pragma once

#include <string_view>

namespace orvik {

using CrashPointHook = void (*)(std::string_view name);

// Calls the hook, if one is set, with the point's name. The hook may end the process.
void crash_point(std::string_view name);

// Sets (or, with nullptr, removes) the process-wide hook.
void set_crash_point_hook(CrashPointHook hook);

}  // namespace orvik
