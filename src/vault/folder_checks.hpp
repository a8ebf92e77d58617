// Checks that keep readers and writers of note files inside the vault they were opened on. A vault
// is a folder anyone can put files and links into, by hand or through a cloud folder.
//
// note_dir applies check_real_folder to the shard folder and the note folder, so every reader and
// writer of a note refuses a note folder that is a link (the note listing never follows one
// either). A note.json that is itself a link to a file is still followed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvik {

// note_dir without the real-folder checks, for the purge, which removes a linked note folder as a
// link and never follows it. Error "invalid note id: <id>".
std::expected<std::filesystem::path, std::string> note_dir_path(const std::filesystem::path& vault,
                                                                std::string_view id);

// Nothing when `folder` is a real folder (not followed when it is a link) or its status cannot be
// read (missing, or below a file: the caller's own read or write then fails with its own text).
// Error: "<folder> is not a folder inside the vault".
std::expected<void, std::string> check_real_folder(const std::filesystem::path& folder);

// Nothing while <vault>/vault.json is there. Error "<vault>/vault.json is missing: the vault was
// moved or removed" when it is gone; writers refuse then rather than recreate a bare vault.
std::expected<void, std::string> check_vault_marker(const std::filesystem::path& vault);

}  // namespace orvik
