// The worker of a vault's attachment queue, the thread "attach-queue": it takes one attachment at a
// time, once submissions have been quiet for more than 4 whole seconds (or 30 s after the first of
// a burst), PDFs first; runs the extraction child; records the outcome in `blob_text`; reindexes
// the notes that use a new text; and announces progress with "attach-queue". It ends once the
// session it serves is gone: at the start of a turn, or before an extraction.
//
// Locks: the owner lock briefly, the queue mutex for list work only, `read_lock` for the settled
// check and `index_lock` for persisting, recording and removing `attach_pending` rows; never two at
// once, except the queue mutex inside `index_lock` while persisting. No lock is held while a child
// runs, and no session handle while the worker waits.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "attach_queue/queue.hpp"

namespace orvik {

// The worker's waits and pauses.
inline constexpr std::chrono::seconds kQuietAfterLast{4};   // more than 4 whole seconds
inline constexpr std::chrono::seconds kLongestBurst{30};
inline constexpr std::chrono::seconds kIdleWait{60};
inline constexpr std::chrono::seconds kQuietWait{1};
inline constexpr std::chrono::seconds kPauseAfterWork{1};
inline constexpr std::chrono::seconds kLongestWaiting{86400};
inline constexpr uint8_t kTransientTries = 3;

// What record_attachment_result writes.
struct RecordOutcome {
  enum class Kind {
    Text,     // `text` goes into blob_text and the notes are reindexed
    NoText,   // a final mark without text
    Retry,    // a "retry" mark: no extraction for a day
    Settled,  // found settled before extraction: reindex when there is text
  };
  Kind kind = Kind::Settled;
  std::string text;
};

// Starts the thread "attach-queue" unless it runs. False when the system refused the thread (the
// next submission tries again). Takes the queue mutex.
bool start_attach_worker(AttachQueue& queue);

// The thread body.
void attach_queue_worker(std::shared_ptr<AttachQueue> queue);

// Under `index_lock`: keeps the entry's notes that still want the attachment and writes the
// outcome for them; after a reindex (a failure logs "[attach] reindex: <error>") sends
// "attach-queue" with `changed` true.
void record_attachment_result(AttachQueue& queue, VaultSession& session, const QueueEntry& entry,
                              const RecordOutcome& outcome);

// Stores the catch-up's watermark as "ocr_since" once the catch-up is done and the queue has
// nothing left (nothing ready, waiting, in overflow or in progress); errors are ignored.
void stamp_ocr_since_if_idle(AttachQueue& queue, VaultSession& session);

}  // namespace orvik
