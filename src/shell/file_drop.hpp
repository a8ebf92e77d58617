// Files dragged onto a window from outside the program. The web view hands the page only nameless
// File objects, so the shell takes such drags itself and reports them to the page as drag events
// with the files' local paths. Drags that start inside the program (note cards dragged in the
// page) and drags that carry no file list stay with the web view.
//
// Pure functions, no toolkit: the GTK shell feeds them what the toolkit reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvik {

inline constexpr std::string_view kDragEnterEvent = "vessa://drag-enter";
inline constexpr std::string_view kDragOverEvent = "vessa://drag-over";
inline constexpr std::string_view kDragLeaveEvent = "vessa://drag-leave";
inline constexpr std::string_view kDragDropEvent = "vessa://drag-drop";

// The drag target type of a file list.
inline constexpr std::string_view kUriListTarget = "text/uri-list";

// True when the shell handles the drag: it comes from another program and offers a URI list.
// `targets` are the data types the drag offers.
bool shell_takes_drag(bool from_this_program, const std::vector<std::string>& targets);

// The local paths of a text/uri-list (RFC 2483): one URI a line, comment lines starting "#".
// Only file URIs of this machine (no host, or "localhost") count; each is percent-decoded. Other
// schemes, other hosts, malformed escapes and paths holding a NUL byte are left out.
std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list);

}  // namespace orvik
