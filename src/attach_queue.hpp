// The vault's attachment-text queue: the sink (index/attach_sink.hpp) to which indexing hands the
// jobs it collects, and what the vault open resumes. The rows it reads and writes are those of
// index/attach_rows.hpp.
//
// The queue's worker, prune thread and on-disk pending set belong to the attachment-text
// component. Until it fills this interface, the registry holds the queues the vault open starts;
// their `since` watermark stays unset, so indexing offers no jobs; jobs handed over (those the vault
// open resumes) wait in `pending` with no worker to take them; the catch-up only marks itself
// finished.
//
// The database functions run on the connection the caller gives, inside the caller's lock and
// transaction; they take no lock of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/attach_sink.hpp"
#include "index/note_text.hpp"
#include "util/sqlite.hpp"

namespace orvik {

using Path = std::filesystem::path;

struct VaultSession;

// The vault's attachment-text queue, one per vault root in a process-wide registry. The fields
// below are what the index and the vault open touch, each under `mutex`; the attachment-text
// component adds its worker's state.
class AttachQueue : public AttachJobSink {
 public:
  std::optional<int64_t> watermark() override;
  void collect_jobs(SqliteConnection& conn, const Path& vault, const NoteIndexFields& note, int64_t watermark,
                    bool is_new, std::vector<AttachJob>& pending) override;
  void take_jobs(std::vector<AttachJob> jobs) override;
  void save_pending(SqliteConnection& conn) override;
  void request_prune() override;

  std::mutex mutex;
  std::vector<AttachJob> pending;
  // Notes updated before it are offered only when they are new to the index; nothing: none are.
  std::optional<int64_t> since;
  // The session the queue works for; the vault open replaces it when it opens a new session.
  std::weak_ptr<VaultSession> session;
  // Notes updated at or after it are offered by the catch-up (epoch ms).
  std::optional<int64_t> catch_up_floor;
  bool catch_up_finished = false;
};

// The vault's queue, created and registered (also as the vault's attachment sink) when missing.
// Thread-safe.
std::shared_ptr<AttachQueue> attach_queue_for_vault(const Path& vault);

// The queue started for this vault, or nothing when none was started.
std::shared_ptr<AttachQueue> find_attach_queue(const Path& vault);

// Body of the thread "attach-catchup": offers the attachments of the notes updated since the
// queue's catch-up floor (`fill_note_blobs`: the index's attachment table must still be filled;
// `prune_due`: a prune pass was asked for), then sets the catch-up-finished mark.
void attach_catch_up(int64_t now, std::shared_ptr<VaultSession> session, bool fill_note_blobs, bool prune_due);

// The queue's since-watermark (epoch ms), read under the queue's own mutex; nothing when unset.
// Notes are offered to the queue only while it is set.
std::optional<int64_t> attach_queue_watermark(AttachQueue& queue);

// Appends to `pending` a job for each image and PDF attachment of the note that still lacks usable
// extracted text; nothing for a locked or trashed note, nor for a note that is not new and was
// updated before `watermark`.
void enqueue_note_attachments(SqliteConnection& conn, const Path& vault, const NoteIndexFields& note,
                              int64_t watermark, bool is_new, std::vector<AttachJob>& pending);

// Adds the jobs to the queue's pending set and wakes (or starts) its worker. `append` is set by the
// index and clear from the vault open.
void submit_to_attach_queue(AttachQueue& queue, std::vector<AttachJob> jobs, bool append);

// Writes the queue's pending set into the index's `attach_pending` table; a failure is logged.
void save_attach_pending(AttachQueue& queue, SqliteConnection& conn);

// Starts the queue's prune thread unless it runs.
void start_prune_thread(AttachQueue& queue);

}  // namespace orvik
