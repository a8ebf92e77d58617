// The catalog files of an end-to-end encrypted server: `catalog/<note id>.json`, a note's catalog
// row sealed with the vault key, written by every device that uploads the note sealed and removed
// when the note is deleted on the server, so that other devices can list notes they do not hold.
//
// Stand-ins until the catalog rows land: nothing is written or removed, and both succeed, so a
// push queues its rows here without effect.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine.hpp"
#include "sync/protocol.hpp"

namespace orvik {

// Writes the catalog files of the notes `ids` (sorted, without repeats). `verify`: each is read
// back and checked, as uploads are during the move to encryption.
std::expected<void, SyncError> write_catalog_rows(SyncEngine& engine, const std::filesystem::path& root,
                                                  const SyncVaultKey& key, const std::vector<std::string>& ids,
                                                  bool verify);

// Deletes the catalog file of note `id` on the server, when this device knows the server has one.
std::expected<void, SyncError> remove_catalog_row(SyncEngine& engine, std::string_view id);

}  // namespace orvik
