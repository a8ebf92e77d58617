// A `vault.json` that arrives from the server is never simply installed over the local one: the
// server's object is the base, and the local file's note-lock key material (the universal key pair
// and its earlier wrappings, the copies of notebook lock entries, the record of merged notebooks)
// is merged into it, so that a device that just changed a password or locked a notebook does not
// lose that material to another device's older file. Every other key comes from the server.
//
// The merge is pure. The install runs under the note write lock and then `vault_json_lock`, held to
// its end, so no note-lock command rewrites `vault.json` meanwhile. Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "sync/download_file.hpp"
#include "util/json.hpp"

namespace orvik {

// True when (a's "at", a's entry digest) is greater than b's: "at" as an integer (absent, negative
// or not an integer counts as 0), then the digests as texts.
bool newer_key_entry(const Json& a, const Json& b);

// The new pick: `entry` when its key fingerprint equals `wanted` (both present), its "secret" is an
// object and it is newer than `pick`; otherwise `pick`.
Json pick_key_entry(const std::optional<std::string>& wanted, const Json& pick, const Json& entry);

// True when the entry has a key fingerprint that differs from `fingerprint` (or none is given).
bool is_other_key_entry(const std::optional<std::string>& fingerprint, const Json& entry);

// Advances `it` past the next entry for which is_other_key_entry holds and answers a copy of it;
// nothing once `end` is reached.
std::optional<Json> next_other_key_entry(Json::const_iterator& it, Json::const_iterator end,
                                         const std::optional<std::string>& fingerprint);

// The file's JSON value (a leading byte-order mark skipped); nothing when it cannot be opened or
// parsed.
std::optional<Json> read_json_value(const std::filesystem::path& file);

// Merges the local object `source` into the server's object `target`; true when `target` changed.
bool merge_vault_json(Json& target, const Json& source);

// The install of a downloaded `vault.json` (`temp`) over the local one (`local`); the caller holds
// the note write lock, this takes `vault_json_lock`. A missing local file takes the server's file
// as it is; a merge that changes nothing installs the server's bytes unchanged; a changed merge is
// written anew with "[sync] vault.json from the cloud merged with the local one". Every failure
// before the move removes the downloaded file and fails Local "vault.json from the cloud was not
// applied, the local one is kept: <reason>", the local file untouched; a failed move is Local
// "rename <local>: <error>" with both temporary files removed. The file is not put in the
// changed-path journal nor reported to folder sweeps.
std::expected<InstallResult, SyncError> install_vault_json(const std::filesystem::path& temp,
                                                           const std::filesystem::path& local);

}  // namespace orvik
