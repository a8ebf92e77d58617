// Sending one vault file to the sync server and recording what the server now holds.
//
// On a plain server the file goes up as it is, streamed from disk. With a vault key every file is
// sealed first: an attachment with a nonce derived from the key and its content, so that it always
// seals to the same bytes and is stored once under the hash of those bytes; any other file with a
// random nonce under its own path. While a server is moved to encryption, each sealed upload is read
// back, opened and compared with the local file before it counts.
//
// An upload leaves state in four places only: the server, the `known` and `blobmap` rows, the
// rejected-files map and the counters; a skip leaves the database untouched, so a later push
// decides again. Safe to run in parallel for different paths of one engine: each engine mutex is
// held for a few statements, never across a request.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine.hpp"
#include "sync/protocol.hpp"

namespace orvik {

// What a completed upload asks of its caller. All empty (and `skipped`) when nothing was recorded,
// so that a later push offers the file again.
struct UploadOutcome {
  std::optional<std::string> reindex_id;  // a reconciliation rewrote this note's note.json
  std::optional<std::string> catalog_id;  // a note file went up sealed: its catalog row is due
  bool meta_changed = false;              // a reconciliation rewrote a record file (path class 2)
  bool skipped = false;                   // nothing was sent or recorded
  friend bool operator==(const UploadOutcome&, const UploadOutcome&) = default;
};

// What a completed upload records: its `known` row and, for a sealed attachment, its `blobmap` row
// (plaintext hash -> the sealed name).
struct UploadRecord {
  std::string path;
  std::string digest;  // of the bytes the server holds
  SyncFileStamp stamp;
  std::optional<std::string> plain;  // the local content's hash, for a sealed payload
  bool blob = false;                 // a sealed attachment: its blobmap row goes too
};

// The records of many parallel uploads, written a batch to a transaction: one commit per upload
// made every worker queue for the database mutex in turn. An upload counts as pushed once its
// rows are written. Rows still held when the process ends are lost; the next push then offers
// those files again and the server, holding the same bytes, takes them as they are. Thread-safe:
// the holding list has a mutex of its own, and a batch is written under the engine's database
// mutex while other uploads go on holding theirs.
class UploadRecorder {
 public:
  explicit UploadRecorder(SyncEngine& engine, size_t batch = 512) : engine_(engine), batch_(batch) {}
  UploadRecorder(const UploadRecorder&) = delete;
  UploadRecorder& operator=(const UploadRecorder&) = delete;

  // Holds the record; once `batch` are held, writes them. Errors: the database's (Local), for the
  // whole batch.
  std::expected<void, SyncError> add(UploadRecord record);
  // Writes every record held in one transaction, then counts the uploads.
  std::expected<void, SyncError> flush();

 private:
  SyncEngine& engine_;
  const size_t batch_;
  std::mutex mutex_;
  std::vector<UploadRecord> held_;  // under mutex_
};

// Uploads the vault file `path` of `root` with `base` (the `known` digest it replaces; nothing: a new
// file). `moving`: a key is present and the move to encryption runs (each sealed upload is read
// back); `replace_plain`: the server's copy is plaintext being replaced (skipped while the move is
// held, and counted in the move's progress).
//
// Refusals go into the rejected-files map with the file's stamp and the upload is skipped: an
// attachment whose name is not the hash of its content ("content does not match the name") and a
// local file that is already sealed ("the local file is encrypted data, not JSON"), both only with a
// key, and the server's 400, 413 and 422 ("[sync] <path> rejected: <reason>"). A 409 without the
// server's digest is retried once as new; a 409 naming it is reconciled through download_file
// (conflict copy, `conflicts` + 1). Errors: the transfer's, Local "reading <file>: <error>",
// "<server path>: the server stored other bytes than were sent", the read-back's, the database's.
// With `records`, a stored upload's rows go there instead of being written at once (rows of a
// reconciliation are always written at once).
std::expected<UploadOutcome, SyncError> upload_file(SyncEngine& engine, const std::filesystem::path& root,
                                                    const SyncVaultKey& key, const std::string& path,
                                                    const std::optional<std::string>& base, bool moving,
                                                    bool replace_plain, UploadRecorder* records = nullptr);

// Reads the sealed upload `server_path` back: its bytes must hash to `stored` and open under the key
// (the attachment context for "blobs/", else the path) to plaintext hashing to `plain`; then
// `verified` + 1. Errors (Local): "<S>: missing on the server right after upload", "<S>: the server
// returned other bytes than were uploaded", the opening's text, "<S>: read back from the server, it
// does not match the local file"; the transfer's own errors as they come.
std::expected<void, SyncError> verify_upload(SyncEngine& engine, const SecureBytes& key, std::string_view server_path,
                                             std::string_view stored, const std::optional<std::string>& plain);

// Lower-case hex SHA-256 of a file read in 64 KiB chunks. Error: Local "reading <path>: <error>".
std::expected<std::string, SyncError> hash_file(const std::filesystem::path& path);

// The nonce that seals an attachment for the sync server: the first 24 bytes of
// HMAC-SHA-256(vault key, the raw SHA-256 of the plaintext).
std::string attachment_nonce(const SecureBytes& key, std::string_view plaintext);

}  // namespace orvik
