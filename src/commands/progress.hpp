// Progress events of long commands (`index-progress`, `bulk-progress`): {done, total, rebuild}
// sent to every window of the application.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/events.hpp"

namespace orvik {

class AppHandle;

// Sends `event` with the payload {"done", "total", "rebuild"} to every window; the shell's error
// when it cannot be sent. Callers that only inform the page drop that error. Thread-safe.
std::expected<void, std::string> emit_progress(AppHandle& app, std::string_view event, const Progress& progress);

}  // namespace orvik
