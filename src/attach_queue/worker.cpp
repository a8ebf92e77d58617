/*
 * Runs the thread that turns queued attachments into indexed text, one entry at a time. Each turn
 * writes unsaved submissions, brings back waiting entries whose files arrived, refills `ready`,
 * and waits until submissions have been quiet for long enough. The entry taken is checked against
 * stored results, narrowed to the notes that still want it, extracted and recorded, and its
 * pending row is dropped. The thread ends when the queue's owner is gone. Once the lists are empty
 * and the catch-up is done, the waiting watermark is stored.
 */
#include "attach_queue/worker.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "attach_text/extract.hpp"
#include "index/attach_rows.hpp"
#include "attach_text/wanted.hpp"
#include "index/reindex.hpp"
#include "util/diag.hpp"
#include "util/executor.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

std::vector<std::string> notes_wanting(const Path& vault, const QueueEntry& entry) {
  std::vector<std::string> kept;
  for (const auto& note : entry.notes)
    if (note_wants_attachment(vault, note, entry.name)) kept.push_back(note);
  return kept;
}

bool blob_file_present(const Path& vault, const std::string& name) {
  if (!is_blob_name(name)) return false;
  auto path = blob_file_path(vault, name);
  struct stat st{};
  return path && ::stat(path->c_str(), &st) == 0;
}

// Takes the writer lock, which comes before the queue mutex in the lock order, so call it without
// that mutex.
void drop_pending_row(VaultSession& session, const std::string& name) {
  session.with_writer([&name](SqliteConnection& writer) { drop_attach_pending(writer, name); });
}

// Waiting entries whose file arrived go back to `ready`; those waiting for a day are dropped.
// Queue mutex held.
void recheck_waiting(AttachQueue& q, const Path& vault, SteadyTime now) {
  std::deque<QueueEntry> still;
  bool moved = false;
  for (auto& entry : q.waiting) {
    if (blob_file_present(vault, entry.name)) {
      q.ready.push_back(std::move(entry));
      moved = true;
    } else if (now - entry.queued_at < kLongestWaiting) {
      // `queued_at` travels with the entry, so the day runs from submission. An entry dropped here
      // leaves its `attach_pending` row in place.
      still.push_back(std::move(entry));
    }
  }
  q.waiting.swap(still);
  // Entries back from waiting after the stamps were cleared get the usual quiet period.
  if (moved && !q.first_submit && !q.last_submit) q.first_submit = q.last_submit = now;
}

bool quiet_enough(const AttachQueue& q, SteadyTime now) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // The cast drops fractions: were the limit 5 s, 5.9 s would count as 5 and not pass, while 6.0 s
  // would.
  if (q.last_submit && duration_cast<seconds>(now - *q.last_submit) > kQuietAfterLast) return true;
  return q.first_submit && now - *q.first_submit >= kLongestBurst;
}

// Takes the first PDF in `ready`, else the first entry. Queue mutex held; `ready` not empty.
QueueEntry take_next(AttachQueue& q) {
  auto it = std::find_if(q.ready.begin(), q.ready.end(), [](const QueueEntry& e) { return e.pdf; });
  if (it == q.ready.end()) it = q.ready.begin();
  QueueEntry entry = std::move(*it);
  q.ready.erase(it);
  // Set under the same lock as the removal, so no other thread sees the entry in neither place and
  // takes the queue for idle.
  q.in_progress = entry.name;
  return entry;
}

void end_worker(AttachQueue& q) {
  std::lock_guard lock(q.mutex);
  q.in_progress.reset();
  q.worker_running = false;
}

enum class Turn { Next, Pause, End };

// Steps 5 to 9 of a turn for the entry taken: settle, extract, record.
Turn work_on(AttachQueue& queue, QueueEntry entry) {
  // Held to the end of the turn: `vault` refers into the session, which must outlive the
  // extraction even when the vault is closed meanwhile.
  auto session = queue.owner_session();
  if (!session) return Turn::End;
  const Path& vault = session->vault_root;
  const auto clock = attach_clock();

  const bool settled = session->with_reader(
      [&](SqliteConnection& reader) { return has_blob_text(reader, entry.name, clock->wall_ms()); });
  if (settled) {
    record_attachment_result(queue, *session, entry, {RecordOutcome::Kind::Settled, {}});
    drop_pending_row(*session, entry.name);
    return Turn::Next;
  }

  entry.notes = notes_wanting(vault, entry);
  if (entry.notes.empty()) {
    drop_pending_row(*session, entry.name);
    return Turn::Next;
  }

  const ExtractOutcome outcome = entry.pdf ? extract_pdf_text(vault, entry.name) : extract_image_text(vault, entry.name);
  using Kind = ExtractOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Text:
      // Recorded before the row is dropped: a stop in between leaves the row behind instead of
      // losing the attachment.
      record_attachment_result(queue, *session, entry, {RecordOutcome::Kind::Text, outcome.text});
      drop_pending_row(*session, entry.name);
      return Turn::Pause;
    case Kind::NoText:
      record_attachment_result(queue, *session, entry, {RecordOutcome::Kind::NoText, {}});
      drop_pending_row(*session, entry.name);
      return Turn::Pause;
    case Kind::Transient:
      // With a limit of 3, failures one and two go back to the end of `ready` and keep their row;
      // the third is recorded as "retry".
      if (++entry.tries < kTransientTries) {
        std::lock_guard lock(queue.mutex);
        queue.ready.push_back(std::move(entry));
      } else {
        record_attachment_result(queue, *session, entry, {RecordOutcome::Kind::Retry, {}});
        drop_pending_row(*session, entry.name);
      }
      return Turn::Pause;
    case Kind::Missing: {
      std::lock_guard lock(queue.mutex);
      queue.waiting.push_back(std::move(entry));
      return Turn::Next;
    }
    case Kind::Skip:
      drop_pending_row(*session, entry.name);
      return Turn::Next;
  }
  return Turn::Next;
}

}  // namespace

bool start_attach_worker(AttachQueue& queue) {
  {
    std::lock_guard lock(queue.mutex);
    if (queue.worker_running) return true;
    // Claimed under the lock before spawning, so two submitters cannot start two workers; a failed
    // spawn withdraws it and a later submission tries again.
    queue.worker_running = true;
  }
  auto handle = queue.shared_from_this();
  if (try_spawn_named_thread("attach-queue", [handle] { attach_queue_worker(handle); })) return true;
  std::lock_guard lock(queue.mutex);
  queue.worker_running = false;
  return false;
}

void attach_queue_worker(std::shared_ptr<AttachQueue> queue) {
  AttachQueue& q = *queue;
  for (;;) {
    auto session = q.owner_session();
    if (!session) return end_worker(q);
    const auto clock = attach_clock();

    bool unsaved = false;
    {
      std::lock_guard lock(q.mutex);
      unsaved = !q.unsaved.empty();
    }
    // Called with the mutex free, because save_attach_pending takes it inside the writer lock.
    if (unsaved) session->with_writer([&q](SqliteConnection& writer) { save_attach_pending(q, writer); });

    std::unique_lock lock(q.mutex);
    const SteadyTime now = clock->steady_now();
    recheck_waiting(q, session->vault_root, now);
    refill_from_overflow(q);
    const bool idle = q.ready.empty();
    if (idle) q.first_submit.reset(), q.last_submit.reset();
    if (idle || !quiet_enough(q, now)) {
      // Read before unlocking, so a submission that slips in before the wait already satisfies its
      // condition and is not slept through.
      const uint64_t seen = q.submissions;
      lock.unlock();
      stamp_ocr_since_if_idle(q, *session);
      // An idle worker must not keep a closed vault's session alive.
      session.reset();
      lock.lock();
      clock->wait(q.wake, lock, idle ? kIdleWait : kQuietWait, [&] { return q.submissions != seen; });
      continue;
    }

    session.reset();
    QueueEntry entry = take_next(q);
    lock.unlock();

    const Turn turn = work_on(q, std::move(entry));
    if (turn == Turn::End) return end_worker(q);
    {
      std::lock_guard done(q.mutex);
      // Cleared first, as both the count and the idle test below look at it.
      q.in_progress.reset();
    }
    emit_attach_queue(q, false);
    if (auto current = q.owner_session()) stamp_ocr_since_if_idle(q, *current);
    if (turn == Turn::Pause) clock->sleep(kPauseAfterWork);
  }
}

void record_attachment_result(AttachQueue& queue, VaultSession& session, const QueueEntry& entry,
                              const RecordOutcome& outcome) {
  const std::string_view kind = entry.pdf ? "pdf" : "image";
  const bool reindexed = session.with_writer([&](SqliteConnection& conn) {
    // Asked again under the writer, since notes may have changed during the extraction; if none
    // wants the attachment, nothing is written.
    const std::vector<std::string> notes = notes_wanting(session.vault_root, entry);
    if (notes.empty()) return false;

    bool reindex = false;
    switch (outcome.kind) {
      case RecordOutcome::Kind::Text:
        reindex = put_blob_text(conn, entry.name, kind, outcome.text).has_value();
        break;
      case RecordOutcome::Kind::NoText:
        (void)mark_blob_text_empty(conn, entry.name, kind);
        break;
      case RecordOutcome::Kind::Retry:
        (void)mark_blob_text_empty(conn, entry.name, "retry");
        break;
      case RecordOutcome::Kind::Settled:
        reindex = blob_text_of(conn, entry.name).has_value();
        break;
    }
    if (!reindex) return false;
    // A failed reindex is logged and still reported as a change, since the text itself is stored.
    if (auto r = reindex_notes(conn, session.vault_root, notes); !r) diag_line("[attach] reindex: " + r.error());
    return true;
  });
  if (reindexed) emit_attach_queue(queue, true);
}

void stamp_ocr_since_if_idle(AttachQueue& queue, VaultSession& session) {
  std::optional<int64_t> stamp;
  {
    std::lock_guard lock(queue.mutex);
    // Stored while work is still queued, the watermark would let the next opening's catch-up pass
    // over notes whose attachments were not done.
    if (!queue.catch_up_done || !queue.ready.empty() || !queue.waiting.empty() || !queue.overflow.empty() ||
        queue.in_progress)
      return;
    stamp.swap(queue.pending_ocr_since);
  }
  if (!stamp) return;
  session.with_writer(
      [&stamp](SqliteConnection& writer) { (void)attach_meta_put(writer, "ocr_since", std::to_string(*stamp)); });
}

}  // namespace orvik
