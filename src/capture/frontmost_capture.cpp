/*
 * Turns one shortcut press into a capture record and settles what becomes of it.
 * run_capture_hotkey lets one run through at a time and notes the close count before it calls the
 * capture function it was given. capture_frontmost builds the record from a screenshot or the
 * window reader, completes it and hands it to store_capture, which uses that count to spot a page
 * closed meanwhile. A quick save then takes the record out of the shared state again; otherwise
 * the window is shown. The capture lists are touched here only under the state's mutex, while file
 * deletion, saving and logging run outside it.
 */
#include "capture/frontmost_capture.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "capture/capture_log.hpp"
#include "capture/capture_save.hpp"
#include "capture/capture_settings.hpp"
#include "capture/capture_state.hpp"
#include "clipper/text_helpers.hpp"
#include "capture/capture_window.hpp"
#include "clipper/clipper_state.hpp"
#include "platform/capture_access.hpp"
#include "platform/screen_capture.hpp"
#include "shell/shell.hpp"
#include "util/ascii.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace orvik {
namespace {

constexpr size_t kSignatureReadPiece = 65536;
constexpr std::string_view kDiscardLine = "[capture] окно закрыто во время захвата той же страницы, результат отброшен";

// An absent key, a null, a value of another type and a string of white space all count as no text.
bool has_text(const Json& capture, const char* key) {
  auto found = capture.find(key);
  return found != capture.end() && found->is_string() && !trim_ascii_white_space(found->get<std::string>()).empty();
}

void frontmost_capture_log_capture(AppHandle& app, std::string_view event, const Json& capture, std::string_view detail) {
  CaptureLogFields subject(capture);
  append_capture_log(app, event, &subject.subject, detail);
}

// Missing or before the epoch counts as 0.
int64_t modified_ms(const Path& path) {
  // The error_code overloads do not throw, so a file that vanishes between two calls gives 0
  // instead of an exception.
  std::error_code error;
  const auto time = std::filesystem::last_write_time(path, error);
  if (error) return 0;
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before its milliseconds are taken.
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::file_clock::to_sys(time).time_since_epoch());
  return std::max<int64_t>(0, since.count());
}

// Hashes the file piece by piece, so memory use stays at 64 KiB whatever its size, and returns the
// digest's first 8 bytes as 16 hex digits. Nothing comes back when the file cannot be opened or a
// read breaks off.
std::optional<std::string> content_hash_prefix(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256Stream hash;
  std::string piece(kSignatureReadPiece, '\0');
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const std::streamsize got = in.gcount();
    // The last read usually falls short and puts the stream in a failed state, yet its bytes are
    // in the buffer. They are hashed before the loop condition is tested again.
    if (got > 0) hash.update(std::string_view(piece.data(), static_cast<size_t>(got)));
  }
  // Reaching the end also sets the fail bit, so only the bad bit tells a real read error, after
  // which the hash would cover just part of the file.
  if (in.bad()) return std::nullopt;
  const Sha256Digest digest = hash.finish();
  return to_hex(std::span<const uint8_t>(digest.data(), 8));
}

// The record of an area capture: a screenshot the user draws, or why there is none.
std::expected<Json, std::string> take_area(DesktopSession& desktop, const std::optional<FrontWindow>& front,
                                           const Path& cache_dir) {
  // The fields start as null or empty, so the callers can test imagePath and missing whichever way
  // this function leaves.
  Json record = Json::object();
  record["kind"] = "area";
  record["application"] = front ? Json(front->name) : Json(nullptr);
  record["bundleId"] = front ? Json(front->bundle_id) : Json(nullptr);
  record["pid"] = front && front->pid ? Json(*front->pid) : Json(nullptr);
  record["imagePath"] = nullptr;
  record["isPdf"] = false;
  record["warnings"] = Json::array();
  record["missing"] = Json::array();
  record["preview"] = "";
  // This is not an error: the entry in "missing" keeps the record from being taken for a cancelled
  // area, so it is still stored and the window shown.
  if (desktop.session() != SessionKind::X11 || !area_tool_path()) {
    record["missing"].push_back(capture_warning("screenRecording", capture_missing_label(desktop, "screenRecording")));
    return record;
  }
  if (cache_dir.empty()) return std::unexpected(std::string("screenshot folder: no caches folder"));
  auto folder = screenshot_folder(cache_dir);
  if (!folder) return std::unexpected(folder.error());
  // A fresh name for each shot keeps a new one from overwriting the picture of a capture that is
  // still pending or held.
  const Path file = *folder / fmt::format("area-{}.png", uuid_simple(uuid_v4_bytes()));
  const AreaShot shot = take_area_screenshot(file);
  if (shot.outcome == AreaShotOutcome::ToolNotStarted) {
    // Only a warning is added. With "missing" empty and no image path, capture_frontmost then
    // drops the record after writing its diagnostic line.
    record["warnings"].push_back(fmt::format("screenshot tool: {}", shot.error));
  } else if (shot.outcome == AreaShotOutcome::ToolNotFound) {
    record["missing"].push_back(capture_warning("screenRecording", capture_missing_label(desktop, "screenRecording")));
  } else {
    std::error_code error;
    // The file itself decides: when none was written, imagePath stays null and the caller treats
    // the area as cancelled.
    if (std::filesystem::is_regular_file(file, error)) record["imagePath"] = file.string();
  }
  return record;
}

// Adds what the reader does not supply: title, settings, id and file signature. A setting that is
// absent becomes null in the record, and "attach" is true only for a PDF with attachPdf switched
// on.
void complete_capture(AppHandle& app, Json& capture) {
  const Json settings = load_capture_settings(app);
  capture["title"] = capture_auto_title(capture);
  capture["notebook"] = settings.contains("notebook") ? settings["notebook"] : Json(nullptr);
  capture["tags"] = settings.contains("tags") ? settings["tags"] : Json(nullptr);
  const bool attach_pdf = settings.contains("attachPdf") && settings["attachPdf"] == true;
  capture["attach"] = capture.value("isPdf", false) == true && attach_pdf;
  capture["mode"] = settings.contains("captureMode") ? settings["captureMode"] : Json(nullptr);
  // The id must be set before store_capture, which compares ids, and the quick save later finds
  // its own record by it.
  capture["id"] = new_uuid_v4();
  if (capture["filePath"].is_string()) {
    if (auto signature = file_signature(capture["filePath"].get<std::string>())) capture["fileSig"] = *signature;
  }
}

// Decides whether a quick save may go ahead without the window. One entry in "missing" or a
// blocked script is enough to say no, even when the record has a URL or text; otherwise one
// non-blank field of the five suffices.
bool has_content(const Json& capture) {
  auto missing = capture.find("missing");
  if (missing != capture.end() && missing->is_array() && !missing->empty()) return false;
  if (capture.value("jsBlocked", false) == true) return false;
  if (json_string_field(capture, "kind") == "area" && !capture["imagePath"].is_string()) return false;
  for (const char* key : {"html", "text", "url", "filePath", "imagePath"}) {
    if (has_text(capture, key)) return true;
  }
  return false;
}

enum class Update { Stored, Discarded };

// Under the main lock: the capture becomes pending unless the user closed the window over this very
// page while it was being captured; the capture it displaces goes to the held list, whose oldest
// entry without a save error makes room when it is full.
Update store_capture(Capture& state, const Json& capture, uint64_t closed_at_start) {
  // Filled under the lock and worked through after it, so deleting files does not hold up other
  // users of the state.
  std::vector<Json> dropped;
  Update outcome = Update::Stored;
  {
    std::lock_guard lock(state.mutex);
    // A changed count means that some window was closed during the capture; the stamps tell which
    // page. With 4 at the start, a matching page stamped 5 discards the result, while one stamped
    // 4 was closed earlier and does not count. Area captures skip this test.
    if (state.close_count != closed_at_start && json_string_field(capture, "kind") != "area") {
      if (auto key = capture_identity_keys(capture)) {
        for (const ClosedCapturePage& closed : state.closed_pages) {
          if (closed.key == *key && closed.stamp > closed_at_start) outcome = Update::Discarded;
        }
      }
    }
    if (outcome == Update::Stored) {
      std::optional<Json> old = std::move(state.pending);
      // A moved-from optional still holds a value, so it has to be emptied explicitly.
      state.pending.reset();
      if (old && json_string_field(*old, "id") != json_string_field(capture, "id")) {
        const std::string old_id = json_string_field(*old, "id");
        // An older entry with the same id goes first, so the list does not hold one capture twice.
        std::erase_if(state.held, [&](const Json& held) { return json_string_field(held, "id") == old_id; });
        state.held.push_back(std::move(*old));
        while (state.held.size() > kHeldCaptures) {
          // The search runs from the oldest entry and includes the one just added. If the first
          // two of nine have save errors, the third goes; if all but the newest have them, the
          // newest goes; if all nine do, the oldest goes.
          auto oldest = std::find_if(state.held.begin(), state.held.end(), [](const Json& held) { return !capture_has_save_error(held); });
          if (oldest == state.held.end()) oldest = state.held.begin();
          Json out = std::move(*oldest);
          state.held.erase(oldest);
          // A failed save is copied to the evicted list for evict_failed_saves to log, since the
          // original moves on to have its screenshot deleted.
          if (capture_has_save_error(out)) state.evicted.push_back(out);
          dropped.push_back(std::move(out));
        }
      }
      state.pending = capture;
    }
  }
  for (const Json& gone : dropped) delete_capture_screenshot(gone);
  return outcome;
}

// Invalid UTF-8 is replaced rather than raised as an exception, so a strange title or path cannot
// break the diagnostic line.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The count only grows, so a waiter can compare it with a target and does not miss a run that
// ended before the wait began.
struct HotkeyRuns {
  std::mutex mutex;
  std::condition_variable ended_cv;
  uint64_t ended = 0;
};

HotkeyRuns& hotkey_runs() {
  static HotkeyRuns runs;
  return runs;
}

// Counts the run as ended when it leaves, whichever way.
struct RunEndCounter {
  RunEndCounter() = default;
  RunEndCounter(const RunEndCounter&) = delete;
  RunEndCounter& operator=(const RunEndCounter&) = delete;
  ~RunEndCounter() {
    HotkeyRuns& runs = hotkey_runs();
    {
      std::lock_guard lock(runs.mutex);
      ++runs.ended;
    }
    // The mutex is already free here, so a woken waiter does not run straight into it.
    runs.ended_cv.notify_all();
  }
};

}  // namespace

// The status follows symbolic links, so a link to a regular file gets a signature. A file of
// 70000000 bytes is above the limit and gets only size and time; a smaller one whose content
// cannot be read falls back to the same short form.
std::optional<std::string> file_signature(const Path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  const int64_t modified = modified_ms(path);
  if (size <= kFileSignatureHashLimit) {
    if (auto hash = content_hash_prefix(path)) return fmt::format("{}:{}:{}", size, modified, *hash);
  }
  return fmt::format("{}:{}", size, modified);
}

std::expected<void, std::string> capture_frontmost(AppHandle& app, bool area, uint64_t closed_at_start,
                                                   const CaptureTools& tools) {
  auto state = app.state().get<Capture>();
  if (!state) return {};
  auto desktop = desktop_session();
  const std::optional<FrontWindow> front = desktop->frontmost();

  // Our own window in front: the capture window comes back when a capture waits in it.
  if (front && front->pid && *front->pid == tools.own_pid) {
    bool waiting = false;
    {
      // Only the flag is taken under the lock; the window is shown after it is released.
      std::lock_guard lock(state->mutex);
      waiting = state->pending.has_value();
    }
    if (waiting) show_capture_window(app);
    return {};
  }

  Json capture;
  if (area) {
    auto taken = take_area(*desktop, front, tools.cache_dir);
    if (!taken) return std::unexpected(taken.error());
    capture = std::move(*taken);
  } else {
    capture = tools.read_window(front);
  }
  const std::string where = has_text(capture, "url") ? json_string_field(capture, "url") : json_string_field(capture, "filePath");
  diag_line(fmt::format("[capture] {} {} missing={} warnings={}",
                        capture["application"].is_string() ? capture["application"].get<std::string>() : "?", where,
                        compact(capture.value("missing", Json::array())), compact(capture.value("warnings", Json::array()))));

  complete_capture(app, capture);
  const bool content = has_content(capture);
  const Json settings = load_capture_settings(app);
  const bool quick = settings.contains("quick") && settings["quick"] == true;

  // A cancelled area (Escape, or a tool that failed) leaves no trace.
  if (json_string_field(capture, "kind") == "area" && !capture["imagePath"].is_string() && capture["missing"].empty()) {
    return {};
  }

  const Update outcome = store_capture(*state, capture, closed_at_start);
  evict_failed_saves(app);
  if (outcome == Update::Discarded) {
    delete_capture_screenshot(capture);
    diag_line(kDiscardLine);
    frontmost_capture_log_capture(app, "discard", capture, "reason=same_page_closed_during_capture");
    return {};
  }
  frontmost_capture_log_capture(app, "pending_set", capture, fmt::format("kind={}", json_string_field(capture, "kind")));
  if (quick && content) {
    auto saved = save_capture(app, capture, Json::object());
    delete_capture_screenshot(capture);
    const std::string id = json_string_field(capture, "id");
    {
      // The save ran without the lock, so by now another capture may be pending and this one may
      // have moved to the held list. Looking for the id in both places removes this record and
      // leaves others alone.
      std::lock_guard lock(state->mutex);
      if (state->pending && json_string_field(*state->pending, "id") == id) state->pending.reset();
      std::erase_if(state->held, [&](const Json& held) { return json_string_field(held, "id") == id; });
    }
    if (!saved) return std::unexpected(saved.error());
    return {};
  }
  show_capture_window(app);
  return {};
}

uint64_t capture_hotkey_runs_ended() {
  HotkeyRuns& runs = hotkey_runs();
  std::lock_guard lock(runs.mutex);
  return runs.ended;
}

// The target is a total for the process, not a number of further runs: with 3 ended, waiting for
// two more means passing 5. A total already reached returns at once, and the predicate filters out
// spurious wake-ups.
bool wait_for_capture_hotkey_runs(uint64_t count, std::chrono::milliseconds limit) {
  HotkeyRuns& runs = hotkey_runs();
  std::unique_lock lock(runs.mutex);
  return runs.ended_cv.wait_for(lock, limit, [&] { return runs.ended >= count; });
}

void run_capture_hotkey(AppHandle& app, std::string_view which, const CaptureRun& capture) {
  // Declared first and so destroyed last, after the state handle and the final log calls. Rejected
  // runs count as ended too.
  const RunEndCounter counted;
  append_capture_log(app, "key", nullptr, fmt::format("which={}", which));
  const bool area = which == "areaHotkey";
  const std::string_view kind = area ? "area" : "window";
  auto state = app.state().get<Capture>();
  if (!state) return;
  // The exchange tests and sets in one step, so of two simultaneous presses just one finds false.
  // The rejected run leaves the flag alone, because it belongs to the run in progress.
  if (state->busy.exchange(true, std::memory_order_acq_rel)) {
    append_capture_log(app, "busy_reject", nullptr, fmt::format("kind={}", kind));
    return;
  }
  uint64_t closed = 0;
  {
    // Read before the capture starts, so that a close during it yields a higher count for
    // store_capture to notice.
    std::lock_guard lock(state->mutex);
    closed = state->close_count;
  }
  append_capture_log(app, "capture_begin", nullptr, fmt::format("kind={} closed={}", kind, closed));
  const auto outcome = capture(app, area, closed);
  // The release pairs with the acquire above, so the next run sees what this one wrote. As the
  // flag clears before the end is logged, a new "capture_begin" can come before this "capture_end"
  // in the log.
  state->busy.store(false, std::memory_order_release);
  append_capture_log(app, "capture_end", nullptr, fmt::format("kind={} result={}", kind, outcome ? "ok" : "error"));
  if (!outcome) {
    diag_line(fmt::format("[capture] {}", outcome.error()));
    if (auto clipper = app.state().get<ClipperState>()) push_capture_history(*clipper, "error", "capture: " + outcome.error());
  }
}

}  // namespace orvik
