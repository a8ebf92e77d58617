// The vault's attachment queue: image and PDF attachments on their way to text extraction in the
// background. Producers (the index after every batch, the vault opener resuming the queue, the
// catch-up thread, imports) submit items; the queue keeps one entry per attachment in memory,
// writes what it was handed to `attach_pending` so that it survives a restart, starts its worker
// thread "attach-queue" on demand (worker.hpp) and tells the page how much is left with the event
// "attach-queue" {left, changed}.
//
// Locks, from outside in: the session's `index_lock` (held by callers of save_attach_pending), then
// the queue's `mutex`, held for list work only, never while a statement or a child runs. The owner
// lock and `mutex` are never held together. The registry's mutex is held only to look up or insert.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "attach_queue/clock.hpp"
#include "index/attach_sink.hpp"
#include "index/note_text.hpp"
#include "util/sqlite.hpp"

namespace orvik {

struct VaultSession;

// `ready` and `waiting` together hold at most this many entries; `overflow` at most the second.
inline constexpr size_t kQueueActiveLimit = 2000;
inline constexpr size_t kQueueOverflowLimit = 200000;

// One queued attachment.
struct QueueEntry {
  std::string name;                // the attachment name (sha)
  std::vector<std::string> notes;  // notes that refer to it, each once, in order of arrival
  SteadyTime queued_at;            // when the submission that created the entry arrived
  bool pdf = false;
  uint8_t tries = 0;               // transient failures so far, 0 to 3
};

// One vault's queue, shared by handle between the registry, the producers and the queue's threads.
// Every field but `owner` is guarded by `mutex`; `wake` (paired with it) wakes the worker.
class AttachQueue final : public AttachJobSink, public std::enable_shared_from_this<AttachQueue> {
 public:
  AttachQueue() = default;
  AttachQueue(const AttachQueue&) = delete;
  AttachQueue& operator=(const AttachQueue&) = delete;

  std::mutex mutex;
  std::condition_variable wake;

  std::deque<QueueEntry> ready;      // first in, first out
  std::deque<QueueEntry> waiting;    // the attachment file was not there yet
  std::deque<QueueEntry> overflow;   // beyond what ready and waiting may hold; first in, first out
  std::unordered_map<std::string, QueueEntry*> overflow_by_name;  // into `overflow` (stable: only its ends change)
  std::vector<AttachItem> unsaved;   // submitted, not yet in attach_pending
  std::optional<std::string> in_progress;
  std::optional<SteadyTime> first_submit;  // first submission since `ready` last ran empty
  std::optional<SteadyTime> last_submit;
  uint64_t submissions = 0;                // counts submissions, so a waiter notices one it missed
  uint64_t last_left = 0;                  // "left" of the latest "attach-queue" event
  bool worker_running = false;
  std::optional<int64_t> catch_up_since;     // epoch ms: lower bound of this opening's catch-up
  std::optional<int64_t> pending_ocr_since;  // epoch ms: watermark waiting to be stored
  bool catch_up_done = false;
  bool prune_running = false;
  bool prune_again = false;

  // The open vault the queue serves; the threads end once it is gone.
  std::mutex owner_lock;
  std::weak_ptr<VaultSession> owner;  // under owner_lock

  // A strong handle of the owner, or nothing when there is none or it is gone. Takes the owner lock.
  std::shared_ptr<VaultSession> owner_session();

  // The index's side (index/attach_sink.hpp).
  std::optional<int64_t> watermark() override;
  void collect_items(SqliteConnection& conn, const NoteIndexFields& note, int64_t watermark, bool force,
                     std::vector<AttachItem>& out) override;
  void take_items(std::vector<AttachItem> items) override;
  void save_pending(SqliteConnection& conn) override;
  void request_prune() override;

  const Path& vault_root() const { return vault_root_; }

 private:
  friend std::shared_ptr<AttachQueue> attach_queue_for_vault(const Path& vault);
  Path vault_root_;  // as the first opener spelled it
};

// The registry key of a vault root: paths compare by their components, and a trailing separator
// does not count ("/v/" and "/v" are one vault; "/v/x/.." is another spelling, not the same key).
Path attach_vault_key(const Path& vault);

// The vault's queue, created empty and registered when missing; the registry is also where the
// index finds the vault's attachment sink. A queue stays registered for the life of the process.
// Thread-safe.
std::shared_ptr<AttachQueue> attach_queue_for_vault(const Path& vault);
// The vault's queue, or nothing when none was created for it. Thread-safe.
std::shared_ptr<AttachQueue> find_attach_queue(const Path& vault);

// Adds the items: an attachment already in `ready` or `waiting` (or, beyond the limits, in
// `overflow`) gains the note; a new one goes to `ready` while ready and waiting hold fewer than
// 2000 entries, else to `overflow`, else is dropped. With `persist` the items are also kept for the
// next save_attach_pending. Then wakes the worker, starts it when it does not run and the queue has
// a live owner, and announces the count. Must not be called with `mutex` or the owner lock held.
void submit_to_attach_queue(AttachQueue& queue, std::vector<AttachItem> items, bool persist);

// Writes the submitted items into `attach_pending` (savepoint "attach_pending_put"): one row per
// attachment, note lists merged, the first `at` and `pdf` kept; repeats until nothing new was
// submitted. A failure rolls the savepoint back, logs "[attach] очередь на диске: <error>" and puts
// the items back for the next call. The caller holds the session's `index_lock`; `conn` is
// `index_conn`.
void save_attach_pending(AttachQueue& queue, SqliteConnection& conn);

// Moves front entries of `overflow` to the end of `ready` while ready and waiting hold at most 1999
// entries. Queue mutex held.
void refill_from_overflow(AttachQueue& queue);

// Entries in `ready` and `overflow`, plus 1 while an extraction runs; `waiting` does not count.
uint64_t attach_queue_left(AttachQueue& queue);

// Sends "attach-queue" {left, changed} through the process-wide event sender: always when
// `changed`, else only when `left` differs from the count last sent.
void emit_attach_queue(AttachQueue& queue, bool changed);

// Appends an item for each PDF, then each image (only when the text-recognition program is there),
// of the note that is not settled in `blob_text` and is not an image file under 30720 bytes. Nothing
// for a locked or trashed note, nor, unless `force`, for one updated before `since`. The caller
// holds the lock of `conn`.
void enqueue_note_attachments(SqliteConnection& conn, const Path& vault, const NoteIndexFields& note, int64_t since,
                              bool force, std::vector<AttachItem>& out);

}  // namespace orvik
