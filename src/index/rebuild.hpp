// Bringing the index of an open vault back in step with its files: a catch-up in place, the first
// fill of a new index, or a full rebuild in a side file that is swapped in while the vault stays
// open.
//
// A full rebuild builds the new index beside the live one (index/rebuild_side.hpp) with no session
// lock held, so searches and writes go on in the live index; every note whose rows change there
// meanwhile is recorded (index/rebuild_registry.hpp) and caught up at the swap. Only for that
// catch-up, the finish and the rename are both connection locks held; then both connections are
// opened again on the new file. A rebuild that fails leaves the previous index in use and removes
// the side file.
//
// Locks, in this order: the session's rebuild lock (only ever tried), its index lock, its read lock
// (only tried; the swap gives the index lock up and tries both again after 5 ms when the read lock
// is busy, so a reader waiting for the index lock cannot deadlock it), the registry's mutex.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "index/catch_up.hpp"
#include "index/reindex.hpp"
#include "vault/session.hpp"

namespace orvik {

// The one entry that brings a session's index in step with its vault; runs on the caller's thread
// (a blocking-pool task) and may take long.
//
// Without `full` and with no rebuild or fill pending, or while another rebuild of the session
// holds its rebuild lock, it runs a catch-up in place under the index lock. Otherwise it holds the
// rebuild lock, sets `rebuild_running`, mirrors every progress report into the session's counters,
// and runs a catch-up in place (a pending fill, or `full` on an index without notes, which recreates
// the schema) or a side-file rebuild (a pending rebuild, or `full` on an index with notes); after
// either it clears the pending flags and writes the sync catalog's notes into the index again.
// Every successful call ends with the one-time fill of the note links.
//
// Errors: "index has no file path", "in-memory connection: <error>", "links: <error>", those of
// swap_rebuilt_index, of the side file and of the catch-up, unchanged.
std::expected<CatchUpSummary, std::string> rebuild_index(VaultSession& session, bool full,
                                                         const ProgressSink& progress);

// Catches the index up on `conn` (whose lock the caller holds), hands the attachment work on, and
// after a full catch-up or more than 5000 updated notes merges the full-text index and truncates
// the write-ahead log (best effort).
std::expected<CatchUpSummary, std::string> catch_up_in_place(SqliteConnection& conn, VaultSession& session, bool full,
                                                             const ProgressSink& progress);

// Removes the side file of `index_path` with its companions; a failure is only logged ("[index]").
void discard_rebuild_db(const Path& index_path);

// Removes the index file's "-wal" and "-shm", renames the side file over it and flushes the folder.
// The session's connections to the file must be closed. Errors: "removing <path>: <error>",
// "renaming <side file> to <index file>: <error>", "syncing <folder>: <error>".
std::expected<void, std::string> swap_rebuilt_index(const Path& index_path, const Path& side_path);

// Fills `note_links` once per index: when the marker table `note_links_ready` is missing, reindexes
// the notes whose file mentions a link to another note and creates the marker. Errors:
// "links: <error>" and those of reindex_notes.
std::expected<void, std::string> fill_note_links(VaultSession& session);

// For tests that inject faults: called on the rebuild's thread right before the swap's rename, with
// both connection locks held and the session's connections closed. Empty by default.
void set_rebuild_swap_hook(std::function<void(const Path& side_path)> hook);

}  // namespace orvik
