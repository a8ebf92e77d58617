// Temporary files left by writes that a crash or a kill interrupted: "<name>.tmp-<12 hex digits>"
// (see temp_file_name) beside note files, history slots and the purge journal. A finished or
// failed write removes its own; what is still there minutes later belongs to no running write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace orvik {

using Path = std::filesystem::path;

// How old a temporary file must be before a sweep removes it: no write takes this long.
inline constexpr int64_t kLeftoverAgeMs = 5 * 60 * 1000;

// Whether the name is one temp_file_name makes: ".tmp-" and 12 lower-case hex digits at its end.
bool is_temp_file_name(std::string_view name);

// Removes the temporary files (regular files only, links are not followed) directly in `folder`
// whose modification time is at least kLeftoverAgeMs before `now_ms`. Answers how many went.
size_t sweep_temp_files(const Path& folder, int64_t now_ms);

// Sweeps every note folder of the vault (notes/<shard>/<id>) and its history folder; real folders
// only, as the note listing walks them. Answers how many files went. Never fails.
size_t sweep_vault_leftovers(const Path& vault, int64_t now_ms);

// At a vault's open: sweep_vault_leftovers now, and the temporary files of the purge journal at
// `purge_journal` (in the application data folder).
void sweep_write_leftovers(const Path& vault, const Path& purge_journal);

}  // namespace orvik
