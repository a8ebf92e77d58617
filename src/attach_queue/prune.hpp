// The two background threads that keep the attachment-text tables in step with the vault:
//
// "attach-prune" (at most one per queue) fills `note_blobs` once for the whole index, removes the
// `blob_text` rows of attachments that no unlocked note refers to any more, and compacts the index
// afterwards; requests that arrive while it runs make it run one more pass, 30 s later.
//
// "attach-catchup" (once per opening of a vault) offers the queue the attachments of notes updated
// since the stored watermark "ocr_since", at most 2000 notes and 200 notes with work per opening,
// and leaves the next watermark for the worker to store once the queue falls idle.
//
// Locks: note lists and markers are read on `read_conn` under `read_lock`; the fill, the deletions
// and the request stamps go through `index_conn` under `index_lock`; note files are read with no
// lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "attach_queue/queue.hpp"

namespace orvik {

inline constexpr std::chrono::seconds kPrunePause{30};
inline constexpr int kAbortsBeforeSkipping = 3;
inline constexpr int kCompactionTries = 6;
inline constexpr int kIncompleteBeforeGivingUp = 3;
inline constexpr int64_t kCatchUpFetch = 2001;
inline constexpr size_t kCatchUpRows = 2000;
inline constexpr size_t kCatchUpNotesWithWork = 200;

struct PruneOutcome {
  enum class Kind {
    Done,
    Incomplete,  // some unreferenced rows were too new to delete
    Aborted,     // a note file was unreadable (strict), or a query failed
  };
  Kind kind = Kind::Done;
  uint64_t deleted = 0;
};

// Starts "attach-prune" unless it runs; when it runs, asks it for one more pass. Takes the queue
// mutex. True unless the thread could not be started.
bool start_prune_thread(AttachQueue& queue);

// The prune thread's body.
void run_prune_thread(std::shared_ptr<AttachQueue> queue);

// One pass at `now` (epoch ms). `strict`: an unreadable note file aborts the pass (else it is
// skipped, and the pass does not fill `note_blobs`). `stamp` is the "prune_pending" value the run
// answers for; a fill that records a new request replaces it.
PruneOutcome fill_note_blobs_and_prune(VaultSession& session, bool strict, std::optional<std::string>& stamp,
                                       int64_t now);

// The body of "attach-catchup": starts the prune thread when the fill is due or a prune was
// requested, then offers the queue the attachments of recently updated notes.
void attach_catch_up(std::shared_ptr<VaultSession> session, int64_t opened_at, bool fill_due, bool prune_requested);

}  // namespace orvik
