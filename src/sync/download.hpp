// Single notes between this device and the server: fetching one note at once (opening a note known
// only from its catalog row, emptying the Trash), and removing the local copies of notes that hold
// nothing unsent, so that they fall back to their catalog rows.
//
// Both take the engine's cycle lock for their whole run, so they wait for a running pull or push
// and never overlap with each other. Blocking; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

struct SyncEngine;

// Downloads the note's files from the server now: the encryption check, then under the cycle and
// transfer locks the note file and its missing attachments (sync/fetch.hpp). Errors: "invalid id:
// <id>" for an id outside the record-id rule (before any request), the user text of the engine's
// failures, "the server has no note.json for this note" when the note file is still missing after.
std::expected<void, std::string> sync_download_note(SyncEngine& engine, std::string_view id);

struct LocalRemoval {
  size_t removed = 0;  // notes whose folder was deleted
  size_t kept = 0;     // notes left alone: they hold changes the server does not have yet
};

// For each id in order: a note whose folder holds only files sync carries, each unchanged since it
// was last exchanged (same time and size as its `known` row, else the same SHA-256), loses its
// folder and its `known` rows; any other note is counted as kept. A cloud folder's conflict copy in
// the note folder counts as a change (it may be the only copy of a version); other files that sync
// does not carry go with the folder. Ids without a folder count neither way.
//
// While some notebook or the default is in catalog mode, the attachments the removed notes named go
// too, but only those the server has (a `known` row) and that no file under notes/ still names,
// history slots included. Removed notes are then reindexed, brought back from their catalog rows
// and announced with one `sync-changed`.
//
// Stops at the first failure: "invalid note id: <id>", "known: <error>", "deleting <folder>:
// <error>", the errors of the reindex and of the catalog rows; notes removed before it stay
// removed.
std::expected<LocalRemoval, std::string> remove_local_notes(SyncEngine& engine, const std::vector<std::string>& ids);

}  // namespace orvik
