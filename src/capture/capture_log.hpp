// Capture's own diagnostic log, `capture.log` in the application data folder: one line per event
// of a capture's life. Several running copies of the program may write it, so every write holds an
// exclusive lock on `capture.log.lock` beside it, and each write trims the file to its last 500
// lines. No line carries a whole web address or file path: addresses keep their scheme, host and a
// short hash, paths their extension.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

using Path = std::filesystem::path;
class AppHandle;

// The fields a line takes from a capture.
struct CaptureLogSubject {
  std::string_view id;
  std::string_view application;
  std::string_view url;
  std::string_view file_path;
};

inline constexpr size_t kCaptureLogLines = 500;

// Removes '"' and the characters U+0000..U+001F and U+007F..U+009F, keeps at most `limit`
// characters, then turns every space into '_'.
std::string clean_log_value(std::string_view text, size_t limit);
// "file:.<extension in lower case>" for a name with a short (at most 8 ASCII letters or digits)
// extension that does not start the name, else "file:".
std::string file_reference_tag(std::string_view path);
// "<scheme>://<host>#<first 8 hex digits of the SHA-256 of the whole text>" without user, path,
// query or fragment; a text without "://", or a file address, gives its file_reference_tag.
std::string redact_url(std::string_view text);

// The line as written (without its line break), at the current time.
std::string capture_log_line(std::string_view event, const CaptureLogSubject* capture, std::string_view detail);

// Where a running program keeps its data folder lives above this layer: start-up installs the
// lookup (nothing while the program's state does not exist yet).
using CaptureLogFolder = std::function<std::optional<Path>(AppHandle& app)>;
void set_capture_log_folder(CaptureLogFolder lookup);

// Writes one line to the log of the running program; nothing without its state. Never fails: its
// own failures go to standard error.
void append_capture_log(AppHandle& app, std::string_view event, const CaptureLogSubject* capture,
                        std::string_view detail);
// The same for the log file `log_file`. `lock_wait` bounds the wait for another process's lock:
// the line is given up once more than that many whole seconds have passed.
void append_capture_log_to(const Path& log_file, std::string_view event, const CaptureLogSubject* capture,
                           std::string_view detail, std::chrono::seconds lock_wait = std::chrono::seconds(4));

}  // namespace orvik
