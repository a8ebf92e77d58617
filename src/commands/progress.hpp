// Progress events of long commands (`index-progress`, `bulk-progress`): {done, total, rebuild}
// sent to every window of the application.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvik {

class AppHandle;

struct Progress {
  uint64_t done = 0;
  uint64_t total = 0;
  bool rebuild = false;  // a rebuild of the index in a side file runs for the session
};

// Sends `event` with the payload {"done", "total", "rebuild"} to every window; the shell's error
// when it cannot be sent. Callers that only inform the page drop that error. Thread-safe.
std::expected<void, std::string> emit_progress(AppHandle& app, std::string_view event, const Progress& progress);

}  // namespace orvik
