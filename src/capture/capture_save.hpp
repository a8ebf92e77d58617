// Saving a capture: the capture and the user's choices become one clipper-inbox record of kind
// "capture" (its screenshot, PDF and pictures inside as data: addresses), and the clipper is asked
// at once to make it a note. When it cannot yet (no vault open), the record waits in the inbox and
// the clipper's retry loop saves it later.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "capture/capture_log.hpp"
#include "util/json.hpp"

namespace orvik {

class AppHandle;

// The application a record names when the capture knows none.
inline constexpr std::string_view kCaptureApplication = "ORVIK Archive capture";
inline constexpr std::string_view kClipperNotRunning = "clipper is not running (no token or queue folder)";

// Saves `capture` with the user's choices `fields` ({title, notebook, tags, attach, mode}; a key
// missing or null there is taken from the capture) and answers {saved, noteId | reason, queued,
// imagesFailed}. Reads files, downloads pictures and writes the record on the calling thread.
std::expected<Json, std::string> save_capture(AppHandle& app, const Json& capture, const Json& fields);

// What recognises the same page or document again; nothing without an address or path (or, for a
// file known by neither hash nor full signature, without an id).
std::optional<std::string> capture_identity_keys(const Json& capture);

// The title of a capture nobody named: its tab title, file name, first text line, window title,
// "Screenshot <local date and time>" for an area, its application, or "Capture".
std::string capture_auto_title(const Json& capture);

// "file://" followed by `path` with every byte outside A-Z a-z 0-9 - . / _ ~ percent-encoded.
std::string capture_file_url(std::string_view path);

// The log's view of a capture: its texts are copied here, so the view outlives changes to `capture`.
struct CaptureLogFields {
  explicit CaptureLogFields(const Json& capture);
  std::string id, application, url, file_path;
  CaptureLogSubject subject;
};

// Removes the capture's screenshot file ("imagePath"), if it names one; a failure is ignored.
void delete_capture_screenshot(const Json& capture);

// Whether the capture carries a save error from an earlier attempt.
bool capture_has_save_error(const Json& capture);

}  // namespace orvik
