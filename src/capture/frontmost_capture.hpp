// One capture from the keyboard: the window in front read (or an area the user draws taken as a
// screenshot), the record completed with the capture settings, an id and the file's signature, and
// then either saved at once (quick mode) or kept as the pending capture that the capture window
// shows, the one it displaces moving into the held list.
//
// And the worker a capture shortcut starts: it admits one capture at a time and logs its
// beginning and end.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_session.hpp"
#include "util/json.hpp"

namespace orvik {

class AppHandle;
using Path = std::filesystem::path;

inline constexpr size_t kHeldCaptures = 8;
// Files up to this size are identified by a hash of their content too.
inline constexpr uint64_t kFileSignatureHashLimit = 67108864;

// What a capture needs beside the application: the reader of the window in front, the caches
// folder (the screenshot folder lies in it), and this program's own process id.
struct CaptureTools {
  std::function<Json(const std::optional<FrontWindow>&)> read_window;
  Path cache_dir;
  int64_t own_pid = 0;
};

// "<size>:<modified ms>:<16 hex digits of the content's SHA-256>" for a regular file of at most
// kFileSignatureHashLimit bytes that reads, "<size>:<modified ms>" otherwise; nothing when the path
// names no regular file.
std::optional<std::string> file_signature(const Path& path);

// One capture; `area` draws an area instead of reading the window, `closed_at_start` is the close
// count when the capture began. Fails with the quick save's error, or the screenshot folder's.
std::expected<void, std::string> capture_frontmost(AppHandle& app, bool area, uint64_t closed_at_start,
                                                   const CaptureTools& tools);

// The body of the thread a capture shortcut starts (`which`: "hotkey" or "areaHotkey"): logs the
// press, rejects it while another capture runs, else runs `capture` and logs how it ended; a
// failure goes to standard error and the clipper's history.
using CaptureRun = std::function<std::expected<void, std::string>(AppHandle& app, bool area, uint64_t closed_at_start)>;
void run_capture_hotkey(AppHandle& app, std::string_view which, const CaptureRun& capture);

// How many runs of run_capture_hotkey have ended in this process; a run counts once it no longer
// touches the application. Waits until at least `count` have, at most `limit`; answers whether
// they had. (Whoever ends the application before the process ends waits for the runs it started.)
uint64_t capture_hotkey_runs_ended();
bool wait_for_capture_hotkey_runs(uint64_t count, std::chrono::milliseconds limit);

}  // namespace orvik
