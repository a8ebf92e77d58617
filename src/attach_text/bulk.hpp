// Extracting attachment text in bulk (`attachments_index`): the text of the image and PDF
// attachments of live, unlocked notes that have none yet, on a worker pool of its own, without the
// attachment queue (which later finds these attachments settled and drops them).
//
// Locks: the session's `read_lock` while the notes are read and the work set is built; none while
// the children run; `index_lock` while the outcomes are recorded and again for the reindex. The
// index catch-up that comes first takes its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "index/reindex.hpp"
#include "vault/session.hpp"

namespace orvik {

inline constexpr uint64_t kAttachIndexDefaultLimit = 200;
inline constexpr size_t kAttachThreadsDefault = 6;
inline constexpr size_t kAttachThreadsMax = 32;

struct AttachIndexSummary {
  uint64_t done = 0;             // extractions run: the smaller of the attachments found and the limit
  uint64_t pending = 0;          // attachments found beyond the limit
  uint64_t notes_reindexed = 0;  // distinct notes
  bool ocr = false;              // the text-recognition program is present

  friend bool operator==(const AttachIndexSummary&, const AttachIndexSummary&) = default;
};

// The worker count from the text of TAVLEN_ATTACH_THREADS: an unsigned decimal integer with an
// optional leading '+', used when it is 1 to 32; absent, unparsable, 0 or above 32 give 6.
size_t attach_thread_count(std::optional<std::string_view> value);
// The same, read from the environment.
size_t attach_thread_count_from_env();

// Catches the index up, finds the attachments that need text (PDFs, and images of at least 30720
// bytes when tavlen-ocr is present), extracts the first `limit` of them (PDFs first, then by name)
// on the pool, records the outcomes and reindexes the notes that gained text. `progress` gets
// (done, total) after each extraction, from the pool's threads, so calls may come out of order.
// Errors: those of the catch-up and of reindex_notes, "attach: <database error>" (the notes
// query), "thread pool: <error>", and the "blob_text: ..." of a failing write (rows written before
// it stay).
std::expected<AttachIndexSummary, std::string> index_attachments(VaultSession& session, uint64_t limit,
                                                                 const ProgressSink& progress);

}  // namespace orvik
