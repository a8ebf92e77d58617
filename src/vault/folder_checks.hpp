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

namespace orvik {

// Nothing when `folder` is missing or a real folder (not followed when it is a link). Errors:
// "<folder> is not a folder inside the vault", "<folder>: <error>" when its status cannot be read.
std::expected<void, std::string> check_real_folder(const std::filesystem::path& folder);

// Nothing while <vault>/vault.json is there. Error "<vault>/vault.json is missing: the vault was
// moved or removed" when it is gone; writers refuse then rather than recreate a bare vault.
std::expected<void, std::string> check_vault_marker(const std::filesystem::path& vault);

}  // namespace orvik
