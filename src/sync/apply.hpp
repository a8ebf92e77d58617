// Applying the server's changes to local files: the attachments of a page fetched after a probe of
// each server copy, and every other changed file deleted, matched, left on the server, reconciled
// by its "updated" time, or fetched; then a page's outcomes recorded together.
//
// The per-file steps run in parallel on the engine's transfer threads and touch only their own
// file (installs under the note write lock); the recording runs on the calling thread under the
// engine's database mutex and then its counters mutex. A path is joined to the vault folder only
// when it is a syncable path, so a hostile journal entry names nothing outside the vault.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/change.hpp"
#include "sync/download_file.hpp"
#include "sync/modes.hpp"
#include "sync/paths.hpp"
#include "sync/protocol.hpp"

namespace orvik {

struct SyncEngine;

// What every per-file step of a page shares: the `known` rows of the page's paths, the notebook
// modes, and the catalog's notebook of each note of the page (none: no row or no notebook).
struct PulledChangeContext {
  std::map<std::string, KnownEntry> known;
  NotebookModes modes;
  std::map<std::string, std::optional<std::string>> notebooks;
  // Where downloads are left to be flushed and installed with the rest of the page; none: each is
  // installed as it arrives.
  DownloadStaging* staging = nullptr;
};

// The outcome of one changed file.
struct PulledChange {
  enum class Known {
    Keep,    // leave the `known` row as it is (counted as skipped)
    Forget,  // remove the path's `known` row
    Record,  // write the row from the values below
  };
  std::string path;
  std::optional<SyncError> failure;  // the file was not applied; the rest is empty
  Known action = Known::Keep;
  std::string sha256;
  std::optional<std::string> plain;
  int64_t mtime = 0;
  int64_t size = 0;
  bool downloaded = false;  // server content was written to the local file
  int64_t bytes = 0;
  bool note_file = false;  // a note's note.json changed locally
  bool metadata = false;   // a record file changed locally
  bool conflict_copy = false;
  bool deleted_locally = false;
  // Only this is set for a download left in the context's staging: its index there.
  std::optional<size_t> staged;
};

// The per-file step of a page (not for attachments of a device holding a vault key): a deletion
// removes the local file only when it is unchanged since the last sync (and then its folder and
// that folder's parent when they became empty); a local file that already holds the server's
// content is recorded without a transfer; new files of notebooks in catalog mode stay on the
// server; while the journal is read again after a restart a note whose local copy is unchanged is
// reconciled by its "updated" time (the losing version goes to its history); anything else is
// fetched, a local version that changed being kept as a conflict copy.
PulledChange apply_pulled_change(SyncEngine& engine, const Change& change, const PulledChangeContext& context);

// Fetches attachments of an encrypted server by their server paths, in parallel: unless
// `migrating`, a 5-byte probe first, and a plain server copy is counted in `plaintextSkipped` and
// not fetched. A stopping failure is that path's outcome; any other is logged ("[sync] <path>:
// <error>"), put in `stuck`, and the outcome is skipped. Advances the open stage by one per path;
// paths after the stop flag is set are skipped.
std::vector<DownloadOutcome> fetch_blob_paths(SyncEngine& engine, const std::vector<std::string>& paths,
                                              bool migrating);

// What the files of a page leave to its finish once they are in: the notes to reindex, whether
// record files changed, and the failures that end the page after the finish.
struct PulledPage {
  std::vector<std::string> reindex;
  bool metadata = false;
  std::optional<SyncError> attachments_error;
  std::optional<SyncError> stopping;  // the first stopping failure of a file
};

// Applies the changed files of one page (see apply_pulled_change) and records all outcomes in one
// transaction: a file that failed for a reason of its own is logged ("[sync] <path>: <error>;
// файл отложен, остальные идут дальше"), put in `stuck` and listed as refused while the others go
// on; then the missing attachments of the changed notes are fetched. Fails only on the database
// (Local); the page's own failures come in the answer.
std::expected<PulledPage, SyncError> take_remote_changes(SyncEngine& engine, const std::vector<Change>& changes);

// Finishes the changes of a page taken in (finish_sync_changes). Result: the finish's failure,
// else the attachments', else the first stopping failure of a file, else success.
std::expected<void, SyncError> finish_pulled_page(SyncEngine& engine, const PulledPage& page);

// take_remote_changes, then finish_pulled_page.
std::expected<void, SyncError> apply_remote_changes(SyncEngine& engine, const std::vector<Change>& changes);

// Whether a change of the file brings the metadata mirror and the tidy pass: a path outside
// "blobs/" and "notes/" other than "vault.json" (which counts too when it was `fetched`).
bool is_metadata_path(std::string_view path, bool fetched);

// The "updated" members of two JSON objects when both are signed 64-bit integers and differ.
struct UpdatedOrder {
  int64_t first = 0;
  bool second_older = false;
  int64_t second = 0;
  friend bool operator==(const UpdatedOrder&, const UpdatedOrder&) = default;
};
std::optional<UpdatedOrder> compare_updated(std::string_view first, std::string_view second);

// Writes `bytes` into the first free history slot "<n>.json" (n from `start`) of the "history"
// folder beside the note file, under the note write lock, and queues the slot for the next push.
// Errors: those of the history writer.
std::expected<void, std::string> keep_in_history(const std::filesystem::path& note_file, std::string_view bytes,
                                                 int64_t start);

}  // namespace orvik
