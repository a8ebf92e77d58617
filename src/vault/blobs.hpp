// The attachment store: every attachment of a vault is the file <vault>/blobs/<ab>/<sha256>, named
// by the SHA-256 of its bytes, so an attachment shared by several notes is stored once.
//
// A freshly written attachment is held for up to an hour (monotonic time) or until a note write
// refers to it, so that a purge running at the same moment cannot delete it before the note that
// needs it is saved. Removal goes only through remove_blob_unless_held.
//
// Locks: the blob write lock, then the hold map's mutex, never the other way round. put_blob holds
// the write lock only for the hold and the existence test; remove_blob_unless_held holds it from
// the hold lookup until the file is gone. The pending-blob map has its own mutex. All functions
// are thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/secure_buffer.hpp"

namespace orvik {

using Path = std::filesystem::path;

// Milliseconds of the system's monotonic clock, which stands still while the computer sleeps.
class MonotonicClock final : public Clock {
 public:
  int64_t now_ms() const override;
  static const MonotonicClock& instance();
};

// One entry of the hold map.
struct BlobHold {
  uint32_t count = 0;
  int64_t last_hold_ms = 0;  // reading of the store's clock at the last hold
};

enum class BlobRemoval { Removed, Held, Absent };

struct StoredBlob {
  std::string name;  // lower-case hex SHA-256
  uint64_t size = 0;
};

// The blob write lock and the hold map. The program uses the one process-wide store (blob_store());
// tests make their own with a clock they move.
class BlobStore {
 public:
  static constexpr int64_t kHoldLifetimeMs = 3600 * 1000;

  explicit BlobStore(const Clock& clock = MonotonicClock::instance()) : clock_(clock) {}
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  // Stores bytes as an attachment and holds it. Skips the write when a file of that name and size
  // is there already (content is not compared). Errors: those of write_file_atomic; the hold then
  // stays and expires by itself.
  std::expected<StoredBlob, std::string> put_blob(const Path& vault, std::string_view bytes);

  // The blob write lock, for writers outside this store (attachments copied in from a file) that
  // hold a name and test for its file under it, as put_blob does.
  [[nodiscard]] std::unique_lock<std::mutex> lock_writes() { return std::unique_lock(write_mutex_); }

  // One more hold on (vault, name); drops expired holds first. Callers hold the write lock.
  void hold_new_blob(const Path& vault, std::string_view name);

  // After a note file was written: releases one hold for every attachment the new note's
  // resources name and the old note's (nullptr: no old note) did not.
  void release_blob_holds(const Path& vault, const Json& new_note, const Json* old_note);

  // Releases one hold on (vault, name), for a writer that gives up a file it stored before any
  // note referred to it. Unknown names are ignored.
  void release_blob_hold(const Path& vault, std::string_view name);

  // Removes the attachment file unless it is held. Removed: the path is reported to the journal.
  // Absent: the file was already gone, nothing is reported. Errors: "invalid sha256: <name>", or
  // the system's failure text for the removal (nothing is reported then).
  std::expected<BlobRemoval, std::string> remove_blob_unless_held(const Path& vault, std::string_view name);

  // The live hold count of (vault, name): 0 when there is none or it has expired. Changes nothing.
  uint32_t hold_count(const Path& vault, std::string_view name) const;

 private:
  using Key = std::pair<std::string, std::string>;  // vault root as given, attachment name

  void drop_expired_holds(int64_t now);  // hold_mutex_ held

  const Clock& clock_;
  std::mutex write_mutex_;
  mutable std::mutex hold_mutex_;
  std::map<Key, BlobHold> holds_;
};

// The process-wide store, on the monotonic clock.
BlobStore& blob_store();

// The process-wide store's operations under their usual names.
std::expected<StoredBlob, std::string> put_blob(const Path& vault, std::string_view bytes);
void hold_new_blob(const Path& vault, std::string_view name);
void release_blob_holds(const Path& vault, const Json& new_note, const Json* old_note);
void release_blob_hold(const Path& vault, std::string_view name);
std::expected<BlobRemoval, std::string> remove_blob_unless_held(const Path& vault, std::string_view name);

// The `sha256` texts of the object entries of a note's `resources`, in order, unchecked.
std::vector<std::string> note_resource_shas(const Json& note);

// The attachment names a note refers to, each once, in order of first appearance: resources not
// marked missing, then `attrs.blob` of the nodes of `doc`, depth first. Only well-formed names.
std::vector<std::string> note_blob_refs(const Json& note);

// The pending-blob map: attachment bytes of clips and imports bound for locked or encrypted
// notebooks, kept only in memory until their note is written. Bytes leaving the map are wiped.
//
// Keeps the bytes under their SHA-256 name (replacing an earlier copy) and returns the name.
std::string put_pending_blob(std::string_view bytes);
// Removes those names, wiping their bytes; unknown names are ignored.
void forget_pending_blobs(std::span<const std::string> names);
// A copy of the bytes kept under `name`; the entry stays.
std::optional<SecureBytes> get_pending_blob(std::string_view name);

}  // namespace orvik
