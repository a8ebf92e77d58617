// The capture preferences and the two capture shortcuts.
//
// The preferences live in the clipper's settings file under "capture" ("hotkey", "areaHotkey",
// "quick", "attachPdf", "captureMode", "tags"); the captures' notebook is the clipper's own
// top-level "notebook". Values of the wrong type read as their defaults.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace orvik {

class AppHandle;
struct Capture;

inline constexpr std::string_view kDefaultCaptureHotkey = "Ctrl+Cmd+C";
inline constexpr std::string_view kDefaultAreaHotkey = "Cmd+Shift+6";
// The window shortcut of earlier versions, answered as the current default.
inline constexpr std::string_view kEarlierCaptureHotkey = "Alt+Cmd+C";

// The settings object, every key present: hotkey, areaHotkey, defaultHotkey, defaultAreaHotkey,
// quick, attachPdf, captureMode, tags, notebook; built from what `clipper.json` holds (anything
// but an object reads as {}).
Json capture_settings_from(const Json& clipper_settings);
// The same from the running program's `clipper.json`; the defaults without the clipper. Never fails.
Json load_capture_settings(AppHandle& app);

// The sorted, distinct modifier names ("alt", "cmd", "ctrl", "shift") and the key name of a
// shortcut text, names compared without case; nothing without a key.
using NormalizedShortcut = std::pair<std::vector<std::string>, std::string>;
std::optional<NormalizedShortcut> normalize_shortcut(std::string_view text);

// Undoes the shortcuts of the pass before, then registers "hotkey" and "areaHotkey" of the
// current settings with the desktop; `shortcuts` gets those registered and `shortcut_errors` is
// replaced by why the others were not ("<text>: <error>", also written as "[capture] <error>").
void register_capture_shortcuts(AppHandle& app, Capture& capture);
// The same for the program's Capture state; nothing without it.
void register_capture_shortcuts(AppHandle& app);

}  // namespace orvik

namespace orvik {

// Stores the keys of `given` among hotkey, areaHotkey, quick, attachPdf, captureMode and tags in
// the "capture" object of `clipper.json`, and "notebook" at its top level, values as given; other
// keys are ignored. The file stays private to the user.
std::expected<void, std::string> store_capture_settings(const std::filesystem::path& data_dir, const Json& given);

}  // namespace orvik
