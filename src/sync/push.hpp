// The push cycle: sends the vault's local changes to the sync server.
//
// One push decides for every candidate path whether the file is unchanged, goes up, is deleted on
// the server or only needs its `known` row's stamp refreshed; then it uploads by class (attachments,
// vault.json, the other records, notes) in parallel chunks, deletes on the server one by one, keeps
// the catalog rows of an encrypted server complete, carries a move to encryption on, and hands the
// notes it changed locally to the steps that bring the rest of the program in line.
//
// Runs on the sync worker's thread and holds the engine's transfer lock throughout; every other
// engine mutex is taken for a few statements and never across a request. Memory stays bounded by
// the candidate list: files are hashed and plain files sent streamed from disk, at most one chunk
// of uploads in flight.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync/engine.hpp"
#include "sync/paths.hpp"
#include "sync/protocol.hpp"

namespace orvik {

// One decision of a push about one path.
struct PushItem {
  enum class Kind { Upload, DeleteRemote, ForgetKnown };
  Kind kind = Kind::Upload;
  std::string path;
  std::optional<std::string> base;  // Upload: the `known` digest replaced; nothing for a new file
  bool replace_plain = false;       // Upload: a plaintext server copy becomes a sealed one
  KnownEntry known;                 // DeleteRemote: the row of the version deleted
  friend bool operator==(const PushItem&, const PushItem&) = default;
};

// Sorts items by (phase, class, path): uploads first, then deletions and forgotten rows; within a
// phase attachments, vault.json, the other records, then note files; paths by their bytes. Stable.
void sort_push_items(std::vector<PushItem>& items);

// The hash a push compares with a `known` row: the row's plaintext hash while the file's stamp
// still equals the row's, an attachment's name (its SHA-256), else the SHA-256 of the file's bytes.
// Error: Local "reading <file>: <error>".
std::expected<std::string, SyncError> local_content_hash(const std::filesystem::path& root, const std::string& path,
                                                         const SyncFileStamp& stamp,
                                                         const std::optional<KnownEntry>& known);

// The hash of the content a `known` row describes: `plain` when the server copy is sealed (empty
// when absent), else `sha256`.
std::string known_plain_hash(const KnownEntry& known);

// Sends the vault's local changes (`full`: compares every file of the vault with the sync
// database; otherwise only the paths the changed-path journal collected). Ends with success at
// once when the engine is stopped. A full push that finds more than 500 files gone, and more than a
// tenth of the known ones, deletes and uploads nothing and fails with "<n> files are gone from
// <vault> but still on the server; nothing was deleted. Check the folder". Uploads that fail for the
// transport are logged "[sync] <error>; the file goes in the next cycle" and the first is the
// result once every chunk ran (no deletion is tried then); any other upload error ends the push
// after its chunk. Errors: local reads and hashes, the database's, the transfers'.
std::expected<void, SyncError> push_changes(SyncEngine& engine, bool full);

}  // namespace orvik
