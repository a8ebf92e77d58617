// The main window's geometry memory: the record `window-state.json` in the application data
// folder, written 500 ms after the last move or resize, at once on a close or exit request, and
// fitted into the monitors present at the next start.
//
// Process-wide values (set by start-up, read by every saver):
// - the window-state folder (its own mutex); nothing is saved while it is empty;
// - the last written record (its own mutex); an unchanged record whose file exists is not rewritten;
// - the window-state file lock, held for every write or removal of the file. Lock order: the file
//   lock before the last-record mutex; the settings-file lock is never held with either.
// Whether geometry is remembered at all is window_remember_enabled() below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace orvik {

// Whether the main window's geometry is remembered: process-wide, starts true, set from the
// settings when the main window is restored and by `window_state_set`. Thread-safe.
bool window_remember_enabled();
void set_window_remember_enabled(bool on);

using Path = std::filesystem::path;

inline constexpr std::string_view kWindowStateFile = "window-state.json";

// The content of window-state.json. Positions are the outer frame's top-left corner, sizes the
// content area's, all in logical points.
struct Saved {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
  bool maximized = false;
  bool fullscreen = false;
  friend bool operator==(const Saved&, const Saved&) = default;
};

// Finite values, 0 < width, height < 100000, |x|, |y| < 1000000, 0 < scale <= 16.
bool is_valid_geometry(const Saved& record);

// Pretty JSON, keys in the order of the struct, no final line break; whole numbers as "1200.0".
std::string serialize_saved(const Saved& record);
// x, y, width, height and scale are required numbers; maximized and fullscreen optional Booleans;
// other keys are ignored; a leading byte-order mark is skipped. Nothing when that does not hold.
std::optional<Saved> parse_saved(std::string_view text);
// window-state.json in `folder`; nothing when missing, unreadable or invalid.
std::optional<Saved> read_saved_file(const Path& folder);

// ---- Fitting a record into the monitors ----

struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

struct MonitorLayout {
  LogicalRect area;  // the whole monitor
  LogicalRect work;  // without panels; the whole area when the system reports none
  double scale = 1;
};

// The monitors as the shell reports them, in logical points, and the primary one's index.
struct MonitorSet {
  std::vector<MonitorLayout> monitors;
  std::optional<size_t> primary;
};
MonitorSet logical_monitors(AppHandle& app);

// The frame to restore, or nothing (no record, an invalid one, no monitors): a window still lying on
// a monitor keeps its place, shrunk to the monitor's work area (and moved into it when shrunk); a
// window on no monitor gets the default size centred on the primary (else the first) monitor.
std::optional<LogicalRect> clamp_window_frame(const std::optional<Saved>& record, const std::vector<MonitorLayout>& monitors,
                                              std::optional<size_t> primary, double default_width, double default_height,
                                              double min_width, double min_height);

// ---- Process-wide values ----

void set_window_state_folder(std::optional<Path> folder);
std::optional<Path> window_state_folder();
void set_last_written_record(std::optional<Saved> record);
std::optional<Saved> last_written_record();
std::mutex& window_state_file_lock();

// ---- Saving ----

enum class SaveOutcome { Written, NotWritten };

// Writes window-state.json in `folder` unless remembering is off or the record equals the last
// written one and the file exists. Errors: "path has no parent folder", "mkdir <folder>: <error>",
// "writing <path>: <error>"; the last written record then keeps its old value.
std::expected<SaveOutcome, std::string> save_window_state(const Path& folder, const Saved& record);

// Takes the window's geometry and saves it; a minimised window, failing queries and full screen
// without an earlier record save nothing. A failed write is logged "[window-state] <error>".
void take_window_snapshot(Window& window);

// ---- Waiting for quiet ----

// Carries geometry-change notices from the main thread to the saving thread. Closed when the
// sending side goes away.
class NoticeChannel {
 public:
  enum class Received { Notice, Timeout, Closed };

  void send();
  void close();
  // Waits without limit (deadline nothing) or until `deadline`.
  Received receive(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  size_t pending_ = 0;
  bool closed_ = false;
};

// The saving thread's body: after a notice, waits until `quiet` passes with no further notice and
// then calls `save` (when remembering is on); ends when the channel closes, without saving what
// was still waiting.
void window_state_debounce(NoticeChannel& channel, const std::function<void()>& save,
                           std::chrono::milliseconds quiet = std::chrono::milliseconds(500));

// ---- Start-up and the inline commands ----

// Records the folder, reads the remember setting and, when remembering, the saved record, and
// moves the window to the fitted frame.
void restore_window_geometry(AppHandle& app, Window& main, const Path& data_dir);
// Starts the saving thread and registers the geometry handler on the window.
std::expected<void, std::string> start_geometry_saver(const std::shared_ptr<Window>& main);

// `window_state_get`: reads the setting, makes it the process's, answers it.
bool window_state_get_value(const Path& data_dir);
// `window_state_set`: writes the setting, switches the process's flag (forgetting the saved frame
// when off) and, when on, saves the main window's frame now through `snapshot_main`.
std::expected<bool, std::string> window_state_set_value(const Path& data_dir, bool on,
                                                        const std::function<void()>& snapshot_main);

}  // namespace orvik
