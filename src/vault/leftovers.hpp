// Temporary files left by writes that a crash or a kill interrupted: "<name>.tmp-<12 hex digits>"
// (see temp_file_name). Every writer of the program names its temporary files so: the atomic
// write (vault files, history slots, settings and journals of the application data folder), sync
// downloads and conflict-copy downloads (wherever in the vault a synced file lives), attachment
// stores and decryptions. A finished or failed write removes its own; what is still there minutes
// later belongs to no running write.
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

// Sweeps every real folder of the vault at any depth (links to folders are not entered), as sync
// may write anywhere in it. Answers how many files went. Never fails.
size_t sweep_vault_leftovers(const Path& vault, int64_t now_ms);

// At a vault's open: sweep_vault_leftovers now, and the same sweep of the application data folder
// (settings files, the index's purge journal).
void sweep_write_leftovers(const Path& vault, const Path& data_dir);

}  // namespace orvik
