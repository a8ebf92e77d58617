// Where indexing hands attachment-text work.
//
// The index declares the sink and the attachment queue (attach_queue/queue.hpp) implements it, so
// the index never depends on the queue: while notes are indexed, the vault's registered sink says
// from when notes are offered and which of a note's attachments still need text; after the batch
// committed, the items are handed to it and it writes what it holds into `attach_pending`. A vault
// with no sink registered gets no items.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/note_text.hpp"
#include "util/sqlite.hpp"

namespace orvik {

using Path = std::filesystem::path;

// One submission of text-extraction work: one image or PDF attachment of one note.
struct AttachItem {
  std::string note_id;
  std::string name;  // attachment name (lower-case hex SHA-256)
  bool pdf = false;

  friend bool operator==(const AttachItem&, const AttachItem&) = default;
};

// The receiving end of attachment work for one vault. Every member is thread-safe. The index calls
// them with its writer lock held (the sink's own lock nests inside it).
class AttachJobSink {
 public:
  virtual ~AttachJobSink() = default;

  // Notes updated before it are offered only when they are new to the index; nothing: none are.
  virtual std::optional<int64_t> watermark() = 0;
  // Appends to `out` an item for each image and PDF attachment of the note that still needs text.
  // `conn` is the connection the index writes through, inside its transaction.
  virtual void collect_items(SqliteConnection& conn, const NoteIndexFields& note, int64_t watermark, bool force,
                             std::vector<AttachItem>& out) = 0;
  // Takes the items of a committed batch.
  virtual void take_items(std::vector<AttachItem> items) = 0;
  // Writes what was handed over and not yet stored into `attach_pending`; a failure is logged and
  // the items kept for the next call.
  virtual void save_pending(SqliteConnection& conn) = 0;
  // Asks for a prune pass of extracted text (notes were newly sealed).
  virtual void request_prune() = 0;
};

// How the index finds a vault's sink: installed once by the component that keeps the sinks (the
// attachment queue's registry); until then every vault has none. Thread-safe.
using AttachSinkLookup = std::function<std::shared_ptr<AttachJobSink>(const Path& vault)>;
void set_attach_sink_lookup(AttachSinkLookup lookup);
// The vault's sink, or nothing.
std::shared_ptr<AttachJobSink> find_attach_sink(const Path& vault);

}  // namespace orvik
