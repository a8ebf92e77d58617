// Where indexing hands attachment-text work. The rows of the index's attachment tables are those of
// index/attach_rows.hpp.
//
// The index declares the sink and the attachment-text queue implements it (attach_queue.hpp), so
// the index never depends on the queue: while notes are indexed, each vault's registered sink
// says from when notes are offered and which of a note's attachments still need text; after the
// batch committed the jobs are handed to it. A vault with no sink registered gets no jobs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/note_text.hpp"
#include "util/sqlite.hpp"

namespace orvik {

using Path = std::filesystem::path;

// One piece of text-extraction work: one attachment of one note.
struct AttachJob {
  std::string note_id;
  std::string name;  // attachment name (lower-case hex SHA-256)
  bool pdf = false;

  friend bool operator==(const AttachJob&, const AttachJob&) = default;
};

// The receiving end of attachment jobs for one vault. Every member is thread-safe.
class AttachJobSink {
 public:
  virtual ~AttachJobSink() = default;

  // Notes updated before it are offered only when they are new to the index; nothing: none are.
  virtual std::optional<int64_t> watermark() = 0;
  // Appends to `pending` a job for each attachment of the note that still needs text; nothing for
  // a locked or trashed note, nor for a note that is not new and was updated before `watermark`.
  virtual void collect_jobs(SqliteConnection& conn, const Path& vault, const NoteIndexFields& note,
                            int64_t watermark, bool is_new, std::vector<AttachJob>& pending) = 0;
  // Takes the jobs of a committed batch (appended to what waits).
  virtual void take_jobs(std::vector<AttachJob> jobs) = 0;
  // Writes what waits into the index's `attach_pending` table; a failure is logged.
  virtual void save_pending(SqliteConnection& conn) = 0;
  // Asks for a prune pass of extracted text (notes were newly sealed).
  virtual void request_prune() = 0;
};

// The sink of a vault root (as given), replacing any earlier one. Thread-safe.
void set_attach_sink(const Path& vault, std::shared_ptr<AttachJobSink> sink);
// The sink registered for the vault, or nothing. Thread-safe.
std::shared_ptr<AttachJobSink> find_attach_sink(const Path& vault);

}  // namespace orvik
