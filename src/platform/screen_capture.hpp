// Screenshots of an area the user draws: the screenshot program runs as a child, the user selects
// an area with the pointer (or presses Escape), and the picture lands in a PNG file of our private
// screenshot folder.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace orvik {

using Path = std::filesystem::path;

// The screenshot program when ORVIK_SCREENSHOT_TOOL names none; it is told to let the user select
// an area, to hide the pointer and to write PNG.
inline constexpr std::string_view kAreaTool = "maim";

// The program that takes area screenshots: ORVIK_SCREENSHOT_TOOL when set (given the file as its
// only argument), else maim. Answers its path (looked up on PATH when the name has no slash), or
// nothing when no such file exists.
std::optional<Path> area_tool_path();

enum class AreaShotOutcome { File, NoFile, ToolNotFound, ToolNotStarted };

struct AreaShot {
  AreaShotOutcome outcome = AreaShotOutcome::NoFile;
  std::string error;  // the system's text when the tool could not be started
};

// Runs the tool for `file` (argument vector, no shell) and waits for it, at most `limit` (then it
// is killed); its exit status is not read: a regular file at `file` afterwards is the screenshot,
// no file means the user cancelled or the tool failed.
AreaShot take_area_screenshot(const Path& file, std::chrono::milliseconds limit = std::chrono::minutes(10));

// The folder of area screenshots: "orvik-archive-capture" in the caches folder, created (with the
// caches folder) when missing, mode 0700. An existing one that is a link, not a folder, or owned by
// another user is refused: "screenshot folder <path>: not a private folder of this user".
std::expected<Path, std::string> screenshot_folder(const Path& cache_dir);

}  // namespace orvik
