// The capture window's back end: showing it with the pending capture, finishing a capture when the
// user closes the window (the next displaced capture comes back), and logging the failed saves
// that a full list of held captures pushed out. The page learns of a capture only through
// "capture-ready", sent to this window alone.
#pragma once

#include <cstddef>
#include <string>

namespace orvik {

class AppHandle;
class WindowEvent;

inline constexpr size_t kClosedCapturePages = 32;

// Logs "show" with the pending capture, shows and focuses the window on the event loop
// and tells the page. Nothing without the window.
void show_capture_window(AppHandle& app);
// "capture-ready" without payload, to the window "capture" only.
void emit_capture_ready(AppHandle& app);
// The window's event handler: a close request finishes the pending capture instead of closing
// the window; every other event is ignored.
void finish_capture(AppHandle& app, WindowEvent& event);
// Finishes the pending capture as a close does, but only when its id is `id`; answers whether a
// capture is pending afterwards.
struct Capture;
bool finish_capture_with_id(AppHandle& app, Capture& capture, const std::string& id);
// Empties the evicted captures, logging each.
void evict_failed_saves(AppHandle& app);

}  // namespace orvik
