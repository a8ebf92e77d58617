// The state of the capture feature: the capture the confirmation window shows, the captures newer
// ones displaced, the pages whose window the user closed, and the registered capture shortcuts.
// Made empty by start-up and kept in the shell's state store for the whole process.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace orvik {

// One capture: a JSON object whose keys are kept in byte order; a value not available is null.
using CaptureResult = Json;

// A page whose capture window the user closed, with the close count after that close.
struct ClosedCapturePage {
  std::string key;
  uint64_t stamp = 0;

  bool operator==(const ClosedCapturePage&) const = default;
};

struct Capture {
  // The main lock: guards held, closed_pages, evicted, pending and close_count together.
  std::mutex mutex;
  std::vector<CaptureResult> held;  // oldest first
  std::vector<ClosedCapturePage> closed_pages;
  std::vector<CaptureResult> evicted;
  std::optional<CaptureResult> pending;
  uint64_t close_count = 0;

  // Held for a whole registration pass, so passes never interleave.
  std::mutex registration_mutex;
  // The registered capture shortcuts as (id, shortcut text), id "hotkey" or "areaHotkey".
  std::mutex shortcuts_mutex;
  std::vector<std::pair<std::string, std::string>> shortcuts;

  // Why the last registration pass refused a shortcut, by its id.
  std::mutex shortcut_errors_mutex;
  std::map<std::string, std::string> shortcut_errors;

  // Set while a capture runs; outside every lock.
  std::atomic<bool> busy{false};
};

// A permission the capture lacks: {kind, label}. Kinds: "accessibility", "screenRecording",
// "automation:<bundle id>".
Json capture_warning(std::string_view kind, std::string_view label);

}  // namespace orvik
