// Folders made for a file, and the flushes that make them last: a new folder is only named on the
// device once the folder above it is flushed, so a crash could otherwise lose the folder with every
// flushed file in it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik {

// Makes `folder` and every missing folder above it. Answers the folders that were missing before
// (deepest first; empty when `folder` was there), or the std::filesystem error of the creation.
std::expected<std::vector<std::filesystem::path>, std::error_code> create_folders_noting_new(
    const std::filesystem::path& folder);

// Flushes the folder above each of `made` (as answered above), once each: the errors of fsync_dir.
std::expected<void, std::string> flush_new_folders(const std::vector<std::filesystem::path>& made);

}  // namespace orvik
