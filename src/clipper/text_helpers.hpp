// Small text and file-name functions shared by the clipper inbox, the clip-note builder, the share
// inbox and the capture saver. They keep no state and touch no file except when listing a folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;

// The folder's entries whose name has the extension `json` exactly (case counts): the text after
// the last '.', where a name whose only '.' is its first character has none. Entries need not be
// files; unreadable entries are skipped, an unreadable folder gives nothing. Listing order.
std::vector<Path> json_files_in(const Path& folder);

// The text trimmed; when longer than `n` characters, its first n characters and "…".
std::string truncate_title(std::string_view text, size_t n);

// The first "https://" link of the text (only without one the first "http://" link), ended before
// white space, '"', '<', '>', '«' or '»', with trailing ".,;:!?)" removed; nothing when shorter
// than 9 bytes.
std::optional<std::string> first_http_link(std::string_view text);

// The key's string value, or "" (also when `object` is not an object).
std::string json_string_field(const Json& object, std::string_view key);

// The text for HTML: '&', '<' and '>' escaped (text between tags).
std::string escape_html_text(std::string_view text);
// The same and '"' too (text between tags or an attribute value in double quotes).
std::string escape_html(std::string_view text);

// Each line of the text (split at every line feed, a last empty piece included) as "<p>…</p>" with
// '&', '<' and '>' escaped.
std::string text_line_paragraph(std::string_view text);

// The bytes after the first "base64," decoded as standard base64 (the rest trimmed). Errors "not a
// base64 data URI", "base64: <the decoder's reason>".
std::expected<std::string, std::string> decode_base64_data_uri(std::string_view text);

// The MIME type of a "data:" address: what follows "data:" up to the first ',' or ';'; nothing
// when that is empty or the prefix is missing.
std::optional<std::string> data_uri_mime(std::string_view text);

}  // namespace orvik
