// Rewriting the index rows of notes from their files: named notes (`reindex_notes`, called by
// every writer of notes) and lists of note files (`reindex_notes_parallel`, shared with the
// catch-up and the metadata mirror), and `index_optimize`.
//
// Callers hold the session's `index_lock` for the whole of `reindex_notes`, `index_notes_tx` and
// `reindex_notes_parallel` (or own the only handle to a rebuild's side-file connection); nothing
// here takes the read connection's lock. Note files are read and parsed on the shared data-parallel
// pool, at most 1000 at a time; every database step runs on the calling thread in entry order. A
// note file that cannot be read or parsed does not stop a batch: it is logged ("[index] <error>"),
// counted as failed and keeps its old rows. Any database failure stops the batch, and the
// caller's transaction rolls all of it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "index/attach_sink.hpp"
#include "util/sqlite.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {

// The most note files parsed and held at once; progress is reported after each such chunk.
inline constexpr size_t kReindexChunk = 1000;

// Attachment work collected while notes are indexed; handed on by finish_index_batch only after
// the batch's transaction committed, dropped otherwise.
struct IndexBatch {
  std::vector<AttachItem> pending;
  uint64_t newly_locked = 0;          // notes found sealed that the index still had unlocked
  uint64_t orphan_text_deleted = 0;   // extracted-text rows no note references any more
};

struct ReindexCounts {
  uint64_t indexed = 0;
  uint64_t failed = 0;
};

// Receives (done, total) counts of notes.
using ProgressSink = std::function<void(uint64_t done, uint64_t total)>;

// Rewrites the rows of the named notes in one transaction; a note whose file is gone (or whose id
// breaks the id rule) loses its rows. Notes that did not fail stay committed even when others did:
// then "failed to index <n> notes". Other errors: those of index_notes_tx.
//
// `records`, when given, holds for each id (same position) the record its writer has just written
// to the note's file, or nullptr: such a note is indexed from the record in memory instead of being
// read and parsed again (its file's time and size still come from the file).
std::expected<void, std::string> reindex_notes(SqliteConnection& conn, const Path& vault,
                                               const std::vector<std::string>& ids,
                                               const std::vector<const Json*>& records = {});

// reindex_notes on the session's writer connection, under its lock.
std::expected<void, std::string> reindex_session_notes(VaultSession& session, const std::vector<std::string>& ids,
                                                       const std::vector<const Json*>& records = {});

// One transaction over the named notes; answers how many failed. Errors: "begin: <error>",
// "commit: <error>", and those of delete_note_rows and reindex_notes_parallel.
std::expected<uint64_t, std::string> index_notes_tx(SqliteConnection& conn, const Path& vault,
                                                    const std::vector<std::string>& ids, IndexBatch& batch,
                                                    const std::vector<const Json*>& records = {});

// Indexes the entries inside the caller's transaction, reporting (0, total) first and (done,
// total) after every chunk. With `check_new`, notes the index has no file row for count as new to
// the attachment queue. `records` is as for reindex_notes, by entry position. Errors: "meta:
// <error>", "locked: <error>", "new_here: <error>", "attach_meta: <error>" and those of
// insert_note_rows.
std::expected<ReindexCounts, std::string> reindex_notes_parallel(SqliteConnection& conn, const Path& vault,
                                                                 const std::vector<NoteFileEntry>& entries,
                                                                 const ProgressSink& progress, IndexBatch& batch,
                                                                 bool check_new,
                                                                 const std::vector<const Json*>& records = {});

// After a committed batch: hands its items to the vault's attachment sink (dropped without one),
// has the sink persist what waits, truncates the write-ahead log when extracted text was deleted
// (without waiting for readers; postponed with a "[attach]" line when busy), and asks the sink for a
// prune pass when notes were newly sealed.
void finish_index_batch(const Path& vault, IndexBatch& batch, SqliteConnection& conn);

// Merges the full-text index and truncates the write-ahead log, under `index_lock`. True when the
// log was checkpointed completely; never an error.
bool index_optimize(VaultSession& session);

// With `held`, the full-text index stops merging its segments as they are written (only when a
// level holds so many that reading them would suffer does it merge them) and stops merging a level
// only because many of its entries were deleted; without, its own settings are back. For a sync
// that rewrites many notes, each deleting the entry the note had: meanwhile search answers stay the
// same, and each merge in between would read the segments again and look up every entry among the
// deleted ones. The writer's commits do not checkpoint meanwhile: a thread and a connection of the
// hold's own copy the log into the index file after each commit that leaves a long one, beside the
// writer's next work (when that thread cannot start, the writer's automatic checkpoints wait for a
// longer log instead). The writer keeps a larger cache for the hold's large transactions. The
// release ends that thread, merges everything and drops every deleted entry at once, while another
// connection copies what is left of the log into the index file, then sets SQLite's defaults back;
// the index_optimize after it truncates the log. Left held by a crash, the next release puts them
// back; until then segments and deleted entries wait for the next optimize. Under `index_lock`; true
// when the settings were written.
bool index_hold_merges(VaultSession& session, bool held);

struct HoldRelease {
  bool released = false;  // the settings were written back
  bool merged = false;    // the merge ran; otherwise it was left to the caller's later optimize
};

// Ends a hold as index_hold_merges(session, false) does. With `merge_later`, and only when the
// hold's writer deleted or overwrote no row of the index (bar the full-text table's own segments
// and settings and the attachment queue's flags), the merge is left out: no text the index dropped
// waits on the disk for it, and an index_optimize the caller has asked for merges everything
// later.
HoldRelease index_release_merges(VaultSession& session, bool merge_later);

}  // namespace orvik
