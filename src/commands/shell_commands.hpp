// The body of `file_write`, the page's save-as: the bytes of a file the user chose in the save
// dialog, sent as base64.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvik {

// Decodes standard base64 (with padding; white space is not allowed). Errors:
// "Invalid symbol <byte>, offset <n>.", "Invalid padding", "Invalid input length: <n>".
std::expected<std::string, std::string> decode_base64_standard(std::string_view text);

// Decodes `data` and replaces the file at `path` with the bytes. The bytes go to a temporary file
// beside it that is then renamed over it, so a failed write leaves the user's earlier file whole;
// an existing file keeps its permission bits. No folder is made: the file goes exactly where it
// was chosen. Errors: "base64: <decoder error>" (no file is
// touched), "writing <path>: <error>".
std::expected<void, std::string> write_user_file(const std::filesystem::path& path, std::string_view data);

}  // namespace orvik
