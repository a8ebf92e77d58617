// `update.log` in the application data folder: what happened to the program's own updates and to
// the placement of its bundle, for a person reading it after a failed update.
//
// One line per entry: "<local time %Y-%m-%d %H:%M:%S>  <text>\n". The log is kept short: a text is
// cut to its first 2000 characters, and a log grown past 65,536 bytes keeps only its last 32,768
// (the cut moved forward to a character boundary) before the new line is added. A log that is not
// valid UTF-8 starts afresh. No lock: one update flow writes at a time.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

using Path = std::filesystem::path;

inline constexpr std::string_view kUpdateLogName = "update.log";
inline constexpr size_t kUpdateLogTextLimit = 2000;
inline constexpr size_t kUpdateLogGrowLimit = 65536;
inline constexpr size_t kUpdateLogKeep = 32768;

// The local time as the log writes it, "2026-12-18 08:16:38".
std::string update_log_time();

// Appends one entry to `<folder>/update.log`. Errors: "no app data folder" when the folder is
// unknown, "update.log: <system error>" when the file cannot be written.
std::expected<void, std::string> append_update_log(const std::optional<Path>& folder, std::string_view text);

// The log text once `text` is added to `current` at `time` (the size and length rules above).
std::string next_update_log(std::string_view current, std::string_view time, std::string_view text);

}  // namespace orvik
