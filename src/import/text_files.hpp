// Text and Markdown files read for the editor's inserts, and the front end's own diagnostic lines.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace orvik {

// Largest text file read, in bytes; a file of exactly this size is read.
inline constexpr size_t kTextFileLimit = 4194304;

// What the document-to-Markdown command answers on this system, always.
inline constexpr std::string_view kDocToMarkdownRefusal = "this system reads documents through doc_to_html";

// The file at `path` (symbolic links followed) decoded to UTF-8 text with decode_page_bytes and no
// label. The file is opened first (without blocking, so a FIFO or device cannot hold the call) and
// its kind and size are taken from the open file. Errors, with <path> as given:
//   "<path>: <error>"  "<path>: not a file"  "<path>: larger than 4 MB"
std::expected<std::string, std::string> file_read_text(const std::string& path, size_t limit = kTextFileLimit);

// The first 2000 Unicode scalar values of `line` (never cut inside a character).
std::string ui_log_text(std::string_view line);

// Writes "[ui] <text>" as one diagnostic line.
void log_ui_line(std::string_view line);

}  // namespace orvik
