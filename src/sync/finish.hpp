// Bringing the rest of the program in line after sync changed files of the vault: the index, the
// tidy pass, the sealing of notes that belong to locked notebooks, plaintext traces of notes that
// arrived locked, attachment text, pending purges, catalog rows, and the `sync-changed` event.
//
// Sync sits below the index, the note lock, the attachment queue and the purge, so it reaches them
// through `SyncIntegration`, which the application fills when it starts an engine; an engine
// without one (tests of the transfers alone) mirrors, reindexes, seals and indexes catalog rows
// not at all, and writes no catalog files, but still announces the change. Runs on the caller's
// thread (the sync worker's, one beside it for a pull's page, or a command's for a note downloaded
// on demand); takes the session's index lock for a few statements at a time, never the engine's
// database mutex.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sync/cat_row.hpp"
#include "sync/catalog_rows.hpp"
#include "sync/protocol.hpp"
#include "util/json.hpp"

namespace orvik {

struct SyncEngine;
struct VaultSession;

// The services of the layers above sync that a finish uses. Each may be empty (the step is then
// skipped); each takes its own locks.
struct SyncIntegration {
  // The metadata mirror of notebooks, tags, saved searches and favorites into the index.
  std::function<std::expected<void, std::string>(VaultSession&)> mirror_metadata;
  // The tidy pass: folds cloud-folder conflict copies of record files, merges twin notebooks and
  // tags.
  std::function<void(VaultSession&)> tidy;
  // Rewrites the index rows of the notes.
  std::function<std::expected<void, std::string>(VaultSession&, const std::vector<std::string>&)> reindex;
  // The ids of the vault's locked notebooks whose locking is not held off.
  std::function<std::set<std::string>(VaultSession&)> locked_notebooks;
  // Seals the given notes that belong to a locked notebook.
  std::function<void(VaultSession&, const std::vector<std::string>&)> seal_notebook_notes;
  // Seals the plaintext conflict copies beside a locked note.
  std::function<void(VaultSession&, const std::string& note_id)> seal_conflict_copies;
  // Prunes attachment text that locked notes no longer expose.
  std::function<void(VaultSession&)> prune_attachment_text;
  // Merges the search index and checkpoints its log, so that text the index dropped leaves the
  // disk. Runs after the prune of every finish, or once at the end of an `OptimizeOnceGuard`.
  std::function<void(VaultSession&)> optimize_index;
  // Holds (true) or releases (false) the index's merges that only drop deleted entries: the notes a
  // pull brings replace their rows page after page, and its one optimize at the end drops them all.
  // A release answers true when it left that optimize to work of the vault's own that follows it,
  // the hold having dropped nothing from the index; the pull then does not run it.
  std::function<bool(VaultSession&, bool held)> hold_index_merges;
  // Retries the attachment purges that waited for an unlock.
  std::function<void(const std::shared_ptr<VaultSession>&)> request_purge;
  // Writes the index rows of notes known only from the catalog (sync/catalog_rows.hpp).
  CatalogIndexWriter write_remote_rows;
  // A note's catalog row from its parsed note.json, as the index reads the note: id, notebook,
  // title, tags, times, thumbnail, and its plain text with white space folded (at most 300
  // characters) as the snippet. Size and attachment names are left to the caller.
  std::function<CatRow(const Json& note)> note_catalog_row;
};

// After sync changed notes `note_ids` (may be empty) and, with `meta_changed`, record files other
// than notes and attachments: mirrors and tidies the records, reindexes the notes, seals those of
// locked notebooks and the conflict copies beside them, drops the search rows of notes that arrived
// locked, prunes attachment text, asks for a purge run when a locked note arrived unlocked, writes
// the notes' catalog rows into the index and emits "sync-changed". Nothing changed: nothing
// happens. Fails only when the metadata mirror or the catalog rows fail; a failed reindex is
// logged ("[sync] reindex: <error>") and the event still goes out.
std::expected<void, SyncError> finish_sync_changes(SyncEngine& engine, const std::vector<std::string>& note_ids,
                                                   bool meta_changed);

// While one lives on a thread, the finishes that thread runs leave the index's optimize to the
// guard, which runs it once when it ends (on every way out) if any finish asked for it. A pull of
// many journal pages so merges the search index once instead of after every page. The first finish
// with notes under it also holds the index's merges of deleted entries, which the guard releases
// when it ends, before that optimize.
class OptimizeOnceGuard {
 public:
  explicit OptimizeOnceGuard(SyncEngine& engine);
  ~OptimizeOnceGuard();
  OptimizeOnceGuard(const OptimizeOnceGuard&) = delete;
  OptimizeOnceGuard& operator=(const OptimizeOnceGuard&) = delete;

 private:
  SyncEngine& engine_;
  bool outer_;
};

// Runs `work`, which runs finishes, on a thread of its own beside the caller's (a pull finishing one
// journal page while the next page's files come in), as if under the optimize guard of the thread
// that made it: its finishes leave the optimize to that guard and hold the merges for it. wait()
// answers what `work` answered and hands what those finishes asked of the guard back to the
// thread that made it, which must wait before its guard ends; the destructor waits too.
class FinishBeside {
 public:
  explicit FinishBeside(std::function<std::expected<void, SyncError>()> work);
  ~FinishBeside();
  FinishBeside(const FinishBeside&) = delete;
  FinishBeside& operator=(const FinishBeside&) = delete;

  // The first call waits for `work`; later calls answer success.
  std::expected<void, SyncError> wait();

 private:
  struct Ran {
    std::expected<void, SyncError> result;
    bool wanted = false;        // a finish asked for the optimize
    bool merges_held = false;   // a finish held the merges
  };
  std::future<Ran> running_;
};

// Emits "sync-changed" with {"notes": count, "meta": meta}.
void emit_sync_changed(SyncEngine& engine, size_t count, bool meta);

}  // namespace orvik
