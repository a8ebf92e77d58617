// The purge of deleted notes and of the attachments nobody refers to any more, with the journal
// that lets an interrupted purge be finished later.
//
// A note deletion writes its note and the note's attachment names into the journal (beside the
// index file) before it removes the note folder; a purge pass then checks every candidate against
// all files under <vault>/notes (history slots and conflict copies included), removes the unused
// ones, takes the gone notes out of the index, tidies the index, and only then rewrites the
// journal without the work it finished. A crash at any point leaves a journal that the next pass
// (at the latest the next vault open) completes.
//
// Locks, outermost first: the purge pass lock (one pass at a time in the process), the note write
// lock, the purge journal lock, the blob write lock (inside remove_blob_unless_held); the
// session's index lock is taken only with neither the note write lock nor the journal lock held.
// Deleters take the journal lock inside the note write lock. Every function is thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/sha_refs.hpp"
#include "vault/paths.hpp"

namespace orvik {

struct VaultSession;

// The journal: what purges still owe. Lists are sorted and free of repeats.
struct Pending {
  std::vector<std::string> notes;  // notes whose folder was (or is about to be) removed
  std::vector<std::string> blobs;  // attachment names that may be unused now
  bool index = false;              // index rows and index tidying still owed
  std::vector<std::string> held;   // attachment names a pass could not decide

  bool empty() const { return notes.empty() && blobs.empty() && !index && held.empty(); }
  // Whether opening the vault should run a pass: `held` alone waits for an unlock or a sync.
  bool has_work() const { return !notes.empty() || !blobs.empty() || index; }

  friend bool operator==(const Pending&, const Pending&) = default;
};

// What a deletion hands to the pass it starts (empty: finish what the journal holds).
struct PurgeBatch {
  std::vector<std::string> ids;           // notes whose folder was removed, in order
  std::vector<std::string> held;          // names the deleter could not decide (left unchecked)
  std::optional<std::string> scan_error;  // the deleter's first scan failure, for the log
  std::set<std::string> blobs;            // new candidates
};
using PurgeRequest = PurgeBatch;

struct PurgeResult {
  uint64_t walk_ms = 0;       // the two walks over notes/
  uint64_t lock_ms = 0;       // the note write lock held for the removals
  uint64_t kept = 0;          // candidates still referred to or held
  uint64_t reread = 0;        // files read a second time
  std::optional<std::string> error;  // what stopped the removals
  std::vector<std::string> removed;
  std::vector<std::string> unchecked;
  bool index_pending = false;
};

// The process-wide purge journal lock.
std::mutex& purge_journal_lock();

// <index file path>.purge.json (".purge.json" appended to the file name, same folder).
Path purge_journal_path(const Path& index_path);

// Reads a journal file. Missing or unreadable: the empty journal. Not parsable (bad JSON, a
// repeated key, a member of the wrong type): "[purge] journal <path> unreadable: <error>" is
// logged and the answer is empty lists with `index` true, so that the next pass writes it anew.
// Takes no lock.
Pending parse_purge_journal(const Path& journal_path);

// Writes the journal compactly ({"notes":[..],"blobs":[..],"index":b,"held":[..]}) by the atomic
// write rule, or removes the file and flushes its folder when the journal is empty. Errors: those
// of write_file_atomic, "removing <path>: <error>", "syncing <path>: <error>". Takes no lock.
std::expected<void, std::string> save_purge_journal(const Path& journal_path, const Pending& pending);

// parse_purge_journal of the index file's journal under the journal lock.
Pending load_purge_journal(const Path& index_path);

// Visits every file below `folder` (links are not followed into; folders are not visited). A
// missing folder visits nothing. Errors: "<path>: <error>" for an entry that cannot be listed or
// whose status cannot be read, or the visitor's own error, which ends the walk.
using NoteFileVisitor = std::function<std::expected<void, std::string>(const Path& file)>;
std::expected<void, std::string> walk_note_files(const Path& folder, const NoteFileVisitor& visitor);

// The candidates that one file under notes/ names. A file that may be a locked note (it holds the
// bytes "locked" in double quotes) is parsed; a locked note whose key the note-lock session holds
// (an unlocked note) is opened and its sealed content counts too; one whose content cannot be read
// here blocks the pass. Errors: "<path>: <parse error>", "<path>: an encrypted note is closed: its
// attachments are unknown, nothing was removed".
std::expected<std::set<std::string>, std::string> collect_blob_refs(VaultSession& session, const Path& path,
                                                                    std::string_view bytes,
                                                                    const std::set<std::string>& candidates);

// One pass over the journal's and the batch's work. Never fails: problems are logged, kept in the
// journal and shown in the result. Blocking; takes every lock it needs (the caller holds none).
PurgeResult run_blob_purge(VaultSession& session, const PurgeBatch& batch);

// {blobsRemoved, blobsKept, blobsUnchecked, indexPending}, in that order.
OrderedJson purge_counters_json(const PurgeResult& result);

// At vault open: runs a pass when the journal owes notes, candidates or index work and logs
// "[purge] resumed: <removed> attachments removed, <kept> kept, pending <bool> (<ms> ms)".
void resume_blob_purge(VaultSession& session);

// After a note was unlocked or sync reindexed notes: when the journal holds undecided names and
// no retry worker is registered for this vault, starts one on a thread of its own (it runs a pass
// and logs "[purge] retry after unlock: <counters>"). Answers whether a worker was started.
bool request_blob_purge(std::shared_ptr<VaultSession> session);

}  // namespace orvik
