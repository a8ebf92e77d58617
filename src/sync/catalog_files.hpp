// The catalog files of an end-to-end encrypted server: `catalog/<note id>.json`, a note's catalog
// row sealed with the vault key (context: its path), written by every device that uploads the note
// sealed and removed when the note is deleted on the server, so that other devices can list notes
// they do not hold; and the application of those files when the journal brings them.
//
// Transfers run in parallel on the engine's transfer threads with no lock held; the engine's
// database mutex is taken for a few statements (or one batch's transaction), the counters mutex
// only after it. The index is written after both are let go.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sync/change.hpp"
#include "sync/engine.hpp"
#include "sync/protocol.hpp"

namespace orvik {

// Writes the catalog files of the notes `ids`, in parallel. A note whose file is missing, cannot
// be read or is not JSON is skipped, as is one the server refuses ("[sync] <path> rejected:
// <reason>") or that still conflicts after three PUTs. The row's `blobs` are the note's
// attachments that have a server name. A stored file's digest goes into `srv` and counts in
// `catalogPushed`. `verify`: each is read back and checked first, as uploads are during the move
// to encryption. Nothing without the integration's `note_catalog_row`, or once the engine stops.
// Result: the first error in id order.
std::expected<void, SyncError> write_catalog_rows(SyncEngine& engine, const std::filesystem::path& root,
                                                  const SyncVaultKey& key, const std::vector<std::string>& ids,
                                                  bool verify);

// Deletes the catalog file of note `id` on the server when this device knows the server has one
// (an `srv` row), following the server's current digest through at most three DELETEs, then
// forgets the `srv` row. Errors: the request's, Local "srv: <error>".
std::expected<void, SyncError> remove_catalog_row(SyncEngine& engine, std::string_view id);

// Applies the catalog changes of one page of the journal (the last change of each path; other
// paths are ignored): deleted files withdraw their rows; changed files whose digest `srv` does not
// already hold are fetched in batches of 500, opened with `key` and written, each batch in one
// transaction followed by its index rows and one `sync-changed`. A file that does not open or is
// not a catalog row of its own note is skipped with "[sync] <path>: not a catalog row of this
// vault, skipped" (`plaintextSkipped`); a file the server no longer has is skipped silently. The
// status shows the stage "catalog". The key-reset flag stops the pass after its batch.
// Result: the first download error once everything else was applied; a database or index failure
// ends the pass at once (batches committed before it stay).
std::expected<void, SyncError> apply_catalog_changes(SyncEngine& engine, const SecureBytes& key,
                                                     const std::vector<Change>& changes);

}  // namespace orvik
