// Small file-system primitives shared by every component: whole-file reads, the text of an
// operating-system failure, and whether one path lies within a folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace orvik {

// "<the system's description> (os error <n>)", the form every error text uses for a system failure.
std::string io_error_text(int err);
std::string io_error_text(const std::error_code& ec);

// The whole file as bytes; the error is the failure's errno, for callers that must tell a missing
// file (ENOENT) from every other failure.
std::expected<std::string, int> read_file_raw(const std::filesystem::path& path);

// The whole file as bytes; the error is io_error_text of the failure (a folder fails with EISDIR).
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);

// True when `path` is `folder` or lies below it, by whole components (/v/notes2 is not under /v/notes).
// Purely textual: symbolic links and ".." components are not resolved.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace orvik
