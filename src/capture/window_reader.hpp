// Reading the window in front for a window capture: its title, the user's selection copied through
// the clipboard (whose earlier contents are put back), and for a known browser with nothing
// selected the address of its tab, copied from the address bar, with the page downloaded by it.
//
// On X11 no browser takes a script from another program and no program names its document, so the
// page comes from the copied selection (with the address the browser adds to it) or from the
// download; `filePath` stays null. A terminal gets no key at all (Ctrl+C would interrupt the
// program running in it): its selection is read from the primary selection.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_session.hpp"
#include "util/json.hpp"

namespace orvik {

// The waits of one copy: how long the modifiers may stay held, how long the clipboard is watched
// for the copy, and the pause before it is read. Tests shorten them.
struct CopyTimings {
  std::chrono::milliseconds modifiers_limit{1000};
  std::chrono::milliseconds modifiers_poll{15};
  std::chrono::milliseconds change_limit{900};
  std::chrono::milliseconds change_poll{20};
  std::chrono::milliseconds settle{80};
};

// The display name of a known browser by its window class (compared without case), or nothing.
std::optional<std::string_view> known_browser_name(std::string_view window_class);
// Whether the window class is a terminal's (compared without case).
bool is_terminal_class(std::string_view window_class);
// The tab's title inside a browser's window title: without its last " - " or " — " part.
std::string tab_title_of(std::string_view window_title);

// The record of a window capture of `front` (nothing when no window is in front). Never fails:
// what could not be read is in `missing` and `warnings`. Blocks for the copy's waits and one page
// download; writes "[capture] accessibility: session=<x11|wayland|none>" to standard error.
Json read_frontmost_window(DesktopSession& desktop, const std::optional<FrontWindow>& front,
                           const CopyTimings& timings = {});

}  // namespace orvik
