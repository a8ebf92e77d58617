/*
 * Remembers where the main window was and puts it back at the next start. restore_window_geometry
 * reads the record, fits it with clamp_window_frame and moves the window. start_geometry_saver
 * turns move, resize and scale events into notices, which a detached thread debounces before
 * calling take_window_snapshot, and that ends in save_window_state. The folder, the last written
 * record and the on/off flag are process-wide, so restoring has to come first: until the folder is
 * set, a snapshot returns without saving. Switching the feature off deletes the file under the
 * same lock that saving holds.
 */
#include "window_state.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "config/config_file.hpp"
#include "util/diag.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "vault/atomic_write.hpp"

namespace orvik {
namespace {

// Atomic because the event handler and the saving thread both read it without a lock. Those reads
// just spare work; the one that decides is made in save_window_state under the file lock.
std::atomic<bool> g_window_remember_enabled{true};

}  // namespace

bool window_remember_enabled() { return g_window_remember_enabled.load(); }
void set_window_remember_enabled(bool on) { g_window_remember_enabled.store(on); }
namespace {

struct FolderCell {
  std::mutex mutex;
  std::optional<Path> value;
};

FolderCell& folder_cell() {
  static auto* cell = new FolderCell;  // savers may run until the process ends
  return *cell;
}

struct RecordCell {
  std::mutex mutex;
  std::optional<Saved> value;
};

RecordCell& record_cell() {
  static auto* cell = new RecordCell;
  return *cell;
}

// Integers and fractions both count as numbers, so 1200 and 1200.0 read alike, while a quoted
// "1200" gives nothing and so fails the whole record.
std::optional<double> number_of(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Optional Booleans: absent means false; any other type makes the record invalid.
std::optional<bool> flag_of(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Decides whether enough of the window's top edge lies on the monitor to take hold of it. On a
// 1920x1080 monitor at 0,0, y may run from -20 to 1040. A window 1200 wide passes at x = 1840,
// where 80 points overlap, and fails at 1841. A window narrower than 80 must overlap with its full
// width.
bool monitor_holds(const LogicalRect& area, const Saved& record) {
  if (record.y < area.y - 20 || record.y > area.y + area.height - 40) return false;
  double overlap = std::min(record.x + record.width, area.x + area.width) - std::max(record.x, area.x);
  return overlap >= std::min(record.width, 80.0);
}

}  // namespace

bool is_valid_geometry(const Saved& r) {
  for (double v : {r.x, r.y, r.width, r.height, r.scale}) {
    if (!std::isfinite(v)) return false;
  }
  return r.width > 0 && r.width < 100000 && r.height > 0 && r.height < 100000 && std::fabs(r.x) < 1000000 &&
         std::fabs(r.y) < 1000000 && r.scale > 0 && r.scale <= 16;
}

std::string serialize_saved(const Saved& r) {
  OrderedJson out = OrderedJson::object();
  out["x"] = r.x;
  out["y"] = r.y;
  out["width"] = r.width;
  out["height"] = r.height;
  out["scale"] = r.scale;
  out["maximized"] = r.maximized;
  out["fullscreen"] = r.fullscreen;
  return out.dump(2);
}

// Checks presence and type but not ranges: a width of -5 parses, and is_valid_geometry turns it
// away later in clamp_window_frame.
std::optional<Saved> parse_saved(std::string_view text) {
  auto parsed = parse_json_text(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  auto x = number_of(o, "x");
  auto y = number_of(o, "y");
  auto width = number_of(o, "width");
  auto height = number_of(o, "height");
  auto scale = number_of(o, "scale");
  auto maximized = flag_of(o, "maximized");
  auto fullscreen = flag_of(o, "fullscreen");
  // The flags are optionals here, so !maximized asks whether the value was readable, not whether
  // it is false.
  if (!x || !y || !width || !height || !scale || !maximized || !fullscreen) return std::nullopt;
  return Saved{*x, *y, *width, *height, *scale, *maximized, *fullscreen};
}

std::optional<Saved> read_saved_file(const Path& folder) {
  auto bytes = read_file_bytes(folder / kWindowStateFile);
  if (!bytes) return std::nullopt;
  return parse_saved(*bytes);
}

// Divides each monitor's position and size by that monitor's own scale: 3840x2160 at scale 2
// becomes 1920x1080. The list keeps the shell's order, which is what makes the primary index valid
// for it.
MonitorSet logical_monitors(AppHandle& app) {
  MonitorSet set;
  auto primary = app.primary_monitor();
  auto monitors = app.available_monitors();
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    // A scale of zero or less counts as 1, which keeps the divisions below from yielding
    // infinities or mirrored rectangles.
    double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
    auto logical = [scale](const PhysicalRect& r) {
      return LogicalRect{r.position.x / scale, r.position.y / scale, r.size.width / scale, r.size.height / scale};
    };
    MonitorLayout layout;
    layout.area = logical(m.area);
    layout.work = m.work_area && m.work_area->size.width > 0 && m.work_area->size.height > 0 ? logical(*m.work_area)
                                                                                            : layout.area;
    layout.scale = scale;
    set.monitors.push_back(layout);
    // The primary monitor is recognised by its physical rectangle, compared before scaling. The
    // first match wins, and without a match the index stays empty, so clamp_window_frame falls
    // back to the first monitor.
    if (primary && !set.primary && primary->area == m.area) set.primary = i;
  }
  return set;
}

std::optional<LogicalRect> clamp_window_frame(const std::optional<Saved>& record, const std::vector<MonitorLayout>& monitors,
                                              std::optional<size_t> primary, double default_width, double default_height,
                                              double min_width, double min_height) {
  if (!record || !is_valid_geometry(*record) || monitors.empty()) return std::nullopt;
  const Saved& r = *record;
  // The first monitor in list order that holds the window decides, even when the window also
  // reaches onto a later one.
  for (const auto& monitor : monitors) {
    if (!monitor_holds(monitor.area, r)) continue;
    const LogicalRect& w = monitor.work;
    // The minimum is applied last and so beats the work area: with a work width of 400 and a
    // minimum of 480, the frame is 480 wide.
    LogicalRect frame{r.x, r.y, std::max(std::min(r.width, w.width), min_width),
                      std::max(std::min(r.height, w.height), min_height)};
    // A frame that kept its size also keeps its place, even partly off the edge. A shrunk one is
    // pulled in: 1200x800 at 100,50 on a 1024x768 work area at 0,0 becomes 1024x768 at 0,0. The
    // outer max favours the left and top edges when the frame is larger than the work area.
    if (frame.width < r.width || frame.height < r.height) {
      frame.x = std::max(std::min(r.x, w.x + w.width - frame.width), w.x);
      frame.y = std::max(std::min(r.y, w.y + w.height - frame.height), w.y);
    }
    return frame;
  }
  // The index is checked against the list because it arrives as a separate argument; front() is
  // valid since an empty list returned above.
  const MonitorLayout& target = primary && *primary < monitors.size() ? monitors[*primary] : monitors.front();
  const LogicalRect& w = target.work;
  LogicalRect frame;
  frame.width = std::max(std::min(default_width, w.width), min_width);
  frame.height = std::max(std::min(default_height, w.height), min_height);
  // std::round takes halves away from zero.
  frame.x = std::round(std::max(w.x + (w.width - frame.width) / 2, w.x));
  frame.y = std::round(std::max(w.y + (w.height - frame.height) / 2, w.y));
  return frame;
}

// ---- Process-wide values ----

void set_window_state_folder(std::optional<Path> folder) {
  auto& cell = folder_cell();
  std::lock_guard lock(cell.mutex);
  cell.value = std::move(folder);
}

std::optional<Path> window_state_folder() {
  auto& cell = folder_cell();
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

void set_last_written_record(std::optional<Saved> record) {
  auto& cell = record_cell();
  std::lock_guard lock(cell.mutex);
  cell.value = record;
}

std::optional<Saved> last_written_record() {
  auto& cell = record_cell();
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

std::mutex& window_state_file_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// ---- Saving ----

std::expected<SaveOutcome, std::string> save_window_state(const Path& folder, const Saved& record) {
  std::lock_guard file_lock(window_state_file_lock());
  // Checked under the file lock: a switch-off takes the same lock, so no write follows it.
  if (!window_remember_enabled()) return SaveOutcome::NotWritten;
  auto& cell = record_cell();
  std::lock_guard record_lock(cell.mutex);
  const Path target = folder / kWindowStateFile;
  std::error_code ec;
  // An error from exists() reads as "not there" and leads to a write. The existence test makes a
  // file deleted from outside come back even when the geometry has not changed.
  if (cell.value && *cell.value == record && std::filesystem::exists(target, ec)) return SaveOutcome::NotWritten;
  auto written = write_file_atomic(target, serialize_saved(record));
  if (!written) return std::unexpected(written.error());
  // Set after the write has succeeded, so that the same record is tried again after a failure
  // instead of being taken for unchanged.
  cell.value = record;
  return SaveOutcome::Written;
}

// Pairs the outer position with the inner size, the same pair restore_window_geometry sets, so the
// title bar's height is not added at each start. At scale 2, a physical position of 200,100 is
// stored as 100,50.
void take_window_snapshot(Window& window) {
  auto folder = window_state_folder();
  if (!folder) return;
  auto scale = window.scale_factor();
  auto position = window.outer_position();
  auto size = window.inner_size();
  if (!scale || !position || !size) return;
  bool fullscreen = window.is_fullscreen().value_or(false);
  bool minimized = window.is_minimized().value_or(false);
  // Copied out now, with the record mutex released again, because save_window_state takes that
  // mutex itself.
  auto last = last_written_record();
  if (minimized || *scale <= 0) return;

  Saved record{position->x / *scale, position->y / *scale, size->width / *scale, size->height / *scale, *scale};
  if (!is_valid_geometry(record)) return;
  if (fullscreen) {
    // The full-screen frame is the screen's; what is worth keeping is the frame before it.
    if (!last) return;
    record = Saved{last->x, last->y, last->width, last->height, last->scale, false, true};
  }
  if (auto saved = save_window_state(*folder, record); !saved) diag("[window-state]", saved.error());
}

// ---- Waiting for quiet ----

void NoticeChannel::send() {
  std::lock_guard lock(mutex_);
  ++pending_;
  wake_.notify_all();
}

void NoticeChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_.notify_all();
}

// Each call uses up one notice, and notices still pending are handed out before Closed is
// reported. The predicate covers spurious wake-ups, and also a notice sent before the wait began.
NoticeChannel::Received NoticeChannel::receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  auto ready = [this] { return pending_ > 0 || closed_; };
  if (deadline) {
    if (!wake_.wait_until(lock, *deadline, ready)) return Received::Timeout;
  } else {
    wake_.wait(lock, ready);
  }
  if (pending_ > 0) {
    --pending_;
    return Received::Notice;
  }
  return Received::Closed;
}

// Every notice restarts the quiet period: with 500 ms, notices at 0, 200 and 400 ms lead to one
// save at about 900 ms. A backlog is drained without waiting, since receive returns at once while
// notices are pending.
void window_state_debounce(NoticeChannel& channel, const std::function<void()>& save, std::chrono::milliseconds quiet) {
  for (;;) {
    if (channel.receive(std::nullopt) == NoticeChannel::Received::Closed) return;
    for (;;) {
      auto got = channel.receive(std::chrono::steady_clock::now() + quiet);
      if (got == NoticeChannel::Received::Closed) return;
      if (got == NoticeChannel::Received::Timeout) break;
    }
    // Asked again here because remembering may have been switched off during the quiet period.
    if (window_remember_enabled()) save();
  }
}

// ---- Start-up and the inline commands ----

void restore_window_geometry(AppHandle& app, Window& main, const Path& data_dir) {
  // Set before the early return below, so that saving works when remembering is switched on later
  // in the same run.
  set_window_state_folder(data_dir);
  bool remember = window_remember_setting(data_dir);
  set_window_remember_enabled(remember);
  if (!remember) return;

  auto record = read_saved_file(data_dir);
  // Starting from the file's record avoids rewriting an unchanged frame, and gives a window that
  // goes full screen early an ordinary frame to keep.
  set_last_written_record(record);

  double width = 1200, height = 800, min_width = 0, min_height = 0;
  if (const WindowConfig* declared = app.context().window("main")) {
    width = declared->width;
    height = declared->height;
    min_width = declared->min_width.value_or(0);
    min_height = declared->min_height.value_or(0);
  }
  MonitorSet monitors = logical_monitors(app);
  auto frame = clamp_window_frame(record, monitors.monitors, monitors.primary, width, height, min_width, min_height);
  if (!frame) return;
  // Position again after the resize: some window systems move a window that grows past an edge.
  (void)main.set_outer_position(LogicalPosition{frame->x, frame->y});
  (void)main.set_inner_size(LogicalSize{frame->width, frame->height});
  (void)main.set_outer_position(LogicalPosition{frame->x, frame->y});
}

namespace {

// The geometry handler's sending side; the saving thread ends when the window, and with it this
// handler, goes away.
struct NoticeSender {
  explicit NoticeSender(std::shared_ptr<NoticeChannel> channel) : channel(std::move(channel)) {}
  ~NoticeSender() { channel->close(); }
  NoticeSender(const NoticeSender&) = delete;
  NoticeSender& operator=(const NoticeSender&) = delete;
  std::mutex mutex;
  std::shared_ptr<NoticeChannel> channel;
};

}  // namespace

std::expected<void, std::string> start_geometry_saver(const std::shared_ptr<Window>& main) {
  auto channel = std::make_shared<NoticeChannel>();
  // The thread holds the window weakly, so that the window's handler (which holds the channel's
  // sending side) can end the thread when the window is destroyed.
  std::weak_ptr<Window> weak = main;
  try {
    std::thread([channel, weak] {
      window_state_debounce(*channel, [weak] {
        if (auto window = weak.lock()) take_window_snapshot(*window);
      });
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  // Created once the thread runs; when the thread cannot start, no handler is registered and
  // nothing queues notices.
  auto sender = std::make_shared<NoticeSender>(channel);
  main->on_window_event([sender, weak](WindowEvent& event) {
    switch (event.kind()) {
      case WindowEventKind::Resized:
      case WindowEventKind::Moved:
      case WindowEventKind::ScaleFactorChanged:
        if (window_remember_enabled()) {
          std::lock_guard lock(sender->mutex);
          sender->channel->send();
        }
        break;
      // Saves on the spot, because the debounce drops a waiting save when the window's end closes
      // the channel.
      case WindowEventKind::CloseRequested:
        if (window_remember_enabled()) {
          if (auto window = weak.lock()) take_window_snapshot(*window);
        }
        break;
      default:
        break;
    }
  });
  return {};
}

bool window_state_get_value(const Path& data_dir) {
  bool on = window_remember_setting(data_dir);
  set_window_remember_enabled(on);
  return on;
}

// The setting is written first, so a failure there leaves the flag, the record and the file as
// they were.
std::expected<bool, std::string> window_state_set_value(const Path& data_dir, bool on,
                                                        const std::function<void()>& snapshot_main) {
  if (auto written = set_window_remember_setting(data_dir, on); !written) return std::unexpected(written.error());
  {
    std::lock_guard file_lock(window_state_file_lock());
    set_window_remember_enabled(on);
    if (!on) {
      set_last_written_record(std::nullopt);
      const Path target = data_dir / kWindowStateFile;
      // A file that is already gone counts as removed. On any other error the caller gets the
      // text, though the setting and the flag are already off.
      if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(fmt::format("removing {}: {}", target.string(), io_error_text(errno)));
      }
    }
  }
  // Called after the file lock is released: the snapshot leads to save_window_state, which takes
  // that lock and would deadlock here.
  if (on && snapshot_main) snapshot_main();
  return on;
}

}  // namespace orvik
