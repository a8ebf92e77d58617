/*
 * Shows the capture window and moves on to the next held capture when the current one is finished.
 * A window close and a finish by id both end in finish_pending, which changes the shared Capture
 * state under its main lock and leaves hiding, logging, file deletion and events until the lock is
 * released. The page learns of a pending capture through "capture-ready", which carries no data.
 */
#include "capture/capture_window.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_log.hpp"
#include "capture/capture_save.hpp"
#include "capture/capture_state.hpp"
#include "clipper/text_helpers.hpp"
#include "platform/desktop_session.hpp"
#include "shell/shell.hpp"
#include "util/diag.hpp"

namespace orvik {
namespace {

constexpr std::string_view kCaptureWindow = "capture";

void log_capture(AppHandle& app, std::string_view event, const std::optional<Json>& capture, std::string_view detail) {
  if (!capture) {
    append_capture_log(app, event, nullptr, detail);
    return;
  }
  // The log gets a pointer into this local object, so it has to live until the append returns.
  CaptureLogFields subject(*capture);
  append_capture_log(app, event, &subject.subject, detail);
}

}  // namespace

void emit_capture_ready(AppHandle& app) {
  if (auto sent = app.emit_to(kCaptureWindow, "capture-ready", nullptr); !sent)
    diag("[capture]", "capture-ready: " + sent.error());
}

void show_capture_window(AppHandle& app) {
  auto window = app.get_window(kCaptureWindow);
  if (!window) return;
  std::optional<Json> pending;
  if (auto capture = app.state().get<Capture>()) {
    std::lock_guard lock(capture->mutex);
    // Copied under the lock, so the logging below runs without it.
    pending = capture->pending;
  }
  log_capture(app, "show", pending, "");
  // The window handle is captured by value because the task may run after this function has
  // returned.
  app.run_on_main_thread([window] {
    (void)window->center();
    (void)window->show();
    (void)window->set_focus();
  });
  emit_capture_ready(app);
}

void evict_failed_saves(AppHandle& app) {
  auto capture = app.state().get<Capture>();
  if (!capture) return;
  std::vector<Json> evicted;
  {
    std::lock_guard lock(capture->mutex);
    // Swapping empties the shared list, so overlapping calls cannot log the same entry twice.
    evicted.swap(capture->evicted);
  }
  for (const Json& entry : evicted) {
    log_capture(app, "evict_failed_save", entry, "reason=held_full_all_with_save_error");
  }
}

namespace {

// Finishing from the state change on: takes the pending capture out (only when it has `only_id`,
// when one is given), records its page as closed, drops held captures of the same page, brings the
// next one back, hides the window when nothing is left, logs, deletes the screenshots, brings the
// captured application forward and tells the page. Answers whether a capture is pending after.
bool finish_pending(AppHandle& app, Capture& capture, const std::string* only_id) {
  std::optional<Json> finished;
  std::vector<Json> dropped;
  bool next = false;
  {
    std::lock_guard lock(capture.mutex);
    // An id that is no longer pending changes nothing and counts no close, so finishing the same
    // capture twice does not drop the one that took its place.
    if (only_id && (!capture.pending || json_string_field(*capture.pending, "id") != *only_id)) {
      return capture.pending.has_value();
    }
    finished = std::move(capture.pending);
    // A moved-from optional still holds a value; without the reset, `next` would be true even with
    // nothing held.
    capture.pending.reset();
    if (finished) {
      ++capture.close_count;
      if (auto key = capture_identity_keys(*finished)) {
        // The stamp is the count after this close, so the first one gets 1. Pages beyond the limit
        // leave from the front, oldest first.
        capture.closed_pages.push_back({*key, capture.close_count});
        while (capture.closed_pages.size() > kClosedCapturePages) capture.closed_pages.erase(capture.closed_pages.begin());
        std::vector<Json> kept;
        for (Json& held : capture.held) {
          // Area screenshots and captures with a save error stay held even when their key matches.
          // A finished capture without a key drops nothing.
          if (json_string_field(held, "kind") != "area" && !capture_has_save_error(held) && capture_identity_keys(held) == key) {
            dropped.push_back(std::move(held));
          } else {
            kept.push_back(std::move(held));
          }
        }
        capture.held = std::move(kept);
      }
    }
    if (!capture.held.empty()) {
      // The oldest capture with a save error goes first, otherwise the newest one held: of A, B
      // with an error and C, B is chosen; without the error it is C.
      auto chosen = std::find_if(capture.held.begin(), capture.held.end(), capture_has_save_error);
      if (chosen == capture.held.end()) chosen = capture.held.end() - 1;
      capture.pending = std::move(*chosen);
      capture.held.erase(chosen);
    }
    next = capture.pending.has_value();
  }
  if (!next) {
    if (auto window = app.get_window(kCaptureWindow)) (void)window->hide();
  }
  for (const Json& gone : dropped) delete_capture_screenshot(gone);

  log_capture(app, "finish", finished, finished ? "result=shown for=" : "result=already for=");
  if (finished) {
    delete_capture_screenshot(*finished);
    auto pid = finished->find("pid");
    // The captured application comes forward only when nothing else is pending; otherwise it would
    // cover the window that shows the next capture.
    if (!next && pid != finished->end() && pid->is_number_integer()) {
      if (auto desktop = desktop_session()) (void)desktop->activate(pid->get<int64_t>());
    }
  }
  evict_failed_saves(app);
  if (next) emit_capture_ready(app);
  return next;
}

}  // namespace

void finish_capture(AppHandle& app, WindowEvent& event) {
  if (event.kind() != WindowEventKind::CloseRequested) return;
  // The window is kept and at most hidden by finish_pending, so it can be shown again for a later
  // capture.
  event.prevent_close();
  if (auto capture = app.state().get<Capture>()) finish_pending(app, *capture, nullptr);
}

bool finish_capture_with_id(AppHandle& app, Capture& capture, const std::string& id) {
  return finish_pending(app, capture, &id);
}

}  // namespace orvik
