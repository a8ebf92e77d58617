/*
 * Carries one upload from the local file to the database rows that describe it. upload_file takes
 * the file's stamp first, builds a Payload, sends it and branches on the answer: stored bytes are
 * hashed and recorded, a conflict that names the server's version goes to reconcile, a refusal
 * lands in engine.rejected. Records of stored uploads pass through write_records, either at once
 * or in batches held by UploadRecorder, whose owner must call flush after the last add. The digest
 * recorded is that of the bytes on the server; the hash of the local content travels beside it
 * when the file was sealed.
 */
#include "sync/upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "crypto/labels.hpp"
#include "crypto/sealed.hpp"
#include "sync/db.hpp"
#include "sync/download_file.hpp"
#include "sync/migration.hpp"
#include "sync/paths.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/hex.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr size_t kHashChunk = 65536;
constexpr std::string_view kNameMismatch = "content does not match the name";
constexpr std::string_view kLocalSealed = "the local file is encrypted data, not JSON";

UploadOutcome skipped() {
  UploadOutcome out;
  out.skipped = true;
  return out;
}

// The file stays out of later pushes until its stamp changes; the upload is skipped.
UploadOutcome reject_file(SyncEngine& engine, const std::string& path, const SyncFileStamp& stamp, std::string reason) {
  // Assignment through the map replaces an earlier refusal of the same path, so the latest stamp
  // and reason are the ones kept.
  std::lock_guard lock(engine.rejected_mutex);
  engine.rejected[path] = RejectedFile{stamp.mtime, stamp.size, std::move(reason)};
  return skipped();
}

// Gives verify_upload the context that upload_file sealed with; the two must agree or the bytes do
// not open. An attachment cannot be bound to its server path, because that path is derived from
// the sealed bytes and is unknown until sealing is done, so a fixed label stands in. Other files
// are bound to their own path.
std::string sealing_context(std::string_view server_path) {
  return server_path.starts_with("blobs/") ? std::string(crypto::labels::kSyncBlob) : std::string(server_path);
}

// What goes up: sealed bytes held in memory, or the file streamed from disk.
struct Payload {
  // Empty means the file is streamed. The later steps branch on this field to decide how to send
  // and which digest to record.
  std::optional<std::string> sealed;
  std::optional<std::string> plain_digest;  // E: the local content's hash, for a sealed payload
  std::string server_path;
  std::optional<std::string> base;
};

// The base is a parameter of its own because retries replace it: with nothing when the old version
// is gone, or with the digest the server just named.
std::expected<PutOutcome, SyncError> send(SyncEngine& engine, const fs::path& file, const Payload& payload,
                                          const std::optional<std::string>& base) {
  if (payload.sealed) return engine.client->put_file(payload.server_path, base, *payload.sealed);
  return engine.client->put_file_from_disk(file, payload.server_path, base);
}

// Writes the `known` row alone. Reconciliations use it, so they do not add to the pushed counters
// the way write_records does.
std::expected<void, SyncError> record_known(SyncEngine& engine, const std::string& path, std::string_view digest,
                                            const SyncFileStamp& stamp, const std::optional<std::string>& plain) {
  std::lock_guard lock(engine.db_mutex);
  if (auto put = known_put(engine.db, path, digest, stamp.mtime, stamp.size, plain); !put)
    return std::unexpected(SyncError::local(put.error()));
  return {};
}

// The server holds another version: reconcile it with the local file through a download, which
// keeps the local version as a conflict copy when it differs.
std::expected<UploadOutcome, SyncError> reconcile(SyncEngine& engine, const fs::path& file, const std::string& path,
                                                  const Payload& payload, const SyncFileStamp& stamp, const std::string& current,
                                                  bool moving, bool replace_plain) {
  std::optional<KnownContent> known;
  // The hash is paired with the stamp taken before the file was read, so the two describe the same
  // state of the file.
  if (payload.plain_digest) known = KnownContent{*payload.plain_digest, stamp};
  DownloadOutcome got = download_file(engine, payload.server_path, path, std::nullopt, known);
  if (got.kind == DownloadOutcome::Kind::Failed) return std::unexpected(got.error);
  if (got.kind == DownloadOutcome::Kind::NotOnServer) return skipped();
  const DownloadDone& d = got.done;
  UploadOutcome out;
  if (d.not_applied) {
    // A refused server version is replaced by the local one; a plain file the server refused for
    // another reason goes in a later cycle.
    if (!payload.sealed && !d.older) return skipped();
    // The base is now the digest the server named in its conflict. If that version has been
    // replaced in the meantime, the answer is not Stored and the file is skipped instead of
    // overwriting something unseen.
    auto again = send(engine, file, payload, current);
    if (!again) return std::unexpected(again.error());
    if (again->kind != PutOutcome::Kind::Stored) return skipped();
    // The row needs the digest of what the server holds: computed here for sealed bytes, taken
    // from the reply when that is a hash, and otherwise found by hashing the local file.
    std::string digest;
    if (payload.sealed) {
      digest = sha256_hex(*payload.sealed);
    } else if (is_blob_name(again->text)) {
      digest = again->text;
    } else {
      auto hashed = hash_file(file);
      if (!hashed) return std::unexpected(hashed.error());
      digest = *hashed;
    }
    if (auto recorded = record_known(engine, path, digest, stamp, payload.plain_digest); !recorded)
      return std::unexpected(recorded.error());
    if (payload.sealed && is_note_json_path(path)) out.catalog_id = note_id_of_path(path);
    return out;
  }
  // Digest, stamp and plaintext hash come from the download, not from the stamp passed in, since
  // the download may have rewritten the local file.
  if (auto recorded = record_known(engine, path, d.server_hash, {d.mtime, d.size}, d.plain_hash); !recorded)
    return std::unexpected(recorded.error());
  if (d.conflict_copy) {
    std::lock_guard lock(engine.counters_mutex);
    engine.counters.conflicts += 1;
  }
  // Only a rewritten local file makes the index stale; if the download left the file alone there
  // is nothing to reindex.
  if (d.written && is_note_json_path(path)) out.reindex_id = note_id_of_path(path);
  out.meta_changed = d.written && path_class(path) == 2;
  if (replace_plain && moving) advance_migration_progress(engine, stamp.size);
  return out;
}

// Writes the records' rows (more than one in a transaction of their own), then counts them as
// pushed.
std::expected<void, SyncError> write_records(SyncEngine& engine, std::span<const UploadRecord> records) {
  if (records.empty()) return {};
  {
    std::lock_guard lock(engine.db_mutex);
    // Declared after the lock, so on an early return the transaction is destroyed while the
    // database mutex is still held.
    std::optional<SqliteTransaction> tx;
    if (records.size() > 1) {
      auto begun = SqliteTransaction::begin(engine.db);
      if (!begun) return std::unexpected(sync_db_error(begun.error()));
      tx.emplace(std::move(*begun));
    }
    for (const UploadRecord& r : records) {
      if (auto put = known_put(engine.db, r.path, r.digest, r.stamp.mtime, r.stamp.size, r.plain); !put)
        return std::unexpected(SyncError::local(put.error()));
      if (r.blob) {
        // Maps the hash in the attachment's local name to the hash its server name is built from,
        // which is how the two names are tied together.
        if (auto mapped = blobmap_put(engine.db, r.plain.value_or(std::string()), r.digest); !mapped)
          return std::unexpected(SyncError::local(mapped.error()));
      }
    }
    if (tx) {
      if (auto committed = tx->commit(); !committed) return std::unexpected(sync_db_error(committed.error()));
    }
  }
  // Reached only after the rows are written, so a failed batch is not counted. The database mutex
  // is already released here, and the two mutexes are not held together.
  int64_t bytes = 0;
  for (const UploadRecord& r : records) bytes += r.stamp.size;
  std::lock_guard lock(engine.counters_mutex);
  engine.counters.pushed += records.size();
  engine.counters.pushed_bytes += bytes;
  return {};
}

}  // namespace

// The upload that fills the batch writes it for the others. With a batch of 512, the first 511
// calls return at once and the 512th swaps out the whole list and writes it after releasing
// mutex_. An error therefore also covers records whose own add had already reported success.
std::expected<void, SyncError> UploadRecorder::add(UploadRecord record) {
  std::vector<UploadRecord> full;
  {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(record));
    if (held_.size() < batch_) return {};
    full.swap(held_);
  }
  return write_records(engine_, full);
}

// Needed after the last add, because a remainder smaller than the batch is otherwise left in
// memory. With nothing held it returns success without touching the database.
std::expected<void, SyncError> UploadRecorder::flush() {
  std::vector<UploadRecord> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(held_);
  }
  return write_records(engine_, all);
}

// The same key and content must give the same nonce, since the sealed bytes decide the
// attachment's server name. The MAC runs over the raw digest, not its hex text, and is cut to the
// nonce length; changing either would give content already uploaded a second name.
std::string attachment_nonce(const SecureBytes& key, std::string_view plaintext) {
  const Sha256Digest content = sha256(plaintext);
  const Sha256Digest mac =
      hmac_sha256(key.view(), std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  return std::string(reinterpret_cast<const char*>(mac.data()), crypto::kNonceBytes);
}

// Feeds the hash chunk by chunk, so memory use does not grow with the file. The descriptor is
// closed before the read result is examined, which covers both outcomes.
std::expected<std::string, SyncError> hash_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SyncError::local(fmt::format("reading {}: {}", path.string(), io_error_text(errno))));
  Sha256Stream hash;
  const int err = read_chunks(fd, kHashChunk, [&](std::string_view chunk) {
    hash.update(chunk);
    return true;
  });
  ::close(fd);
  if (err != 0) return std::unexpected(SyncError::local(fmt::format("reading {}: {}", path.string(), io_error_text(err))));
  return to_hex(hash.finish());
}

// The checks go from the outside in: the file exists, its bytes are the ones sent, they open under
// the key, and the plaintext matches the local hash. A missing `plain` counts as a mismatch, so an
// upload cannot pass without something to compare with.
std::expected<void, SyncError> verify_upload(SyncEngine& engine, const SecureBytes& key, std::string_view server_path,
                                             std::string_view stored, const std::optional<std::string>& plain) {
  auto fetched = engine.client->server_get_file(server_path);
  if (!fetched) return std::unexpected(fetched.error());
  if (!*fetched) return std::unexpected(SyncError::local(fmt::format("{}: missing on the server right after upload", server_path)));
  if (sha256_hex(**fetched) != stored)
    return std::unexpected(
        SyncError::local(fmt::format("{}: the server returned other bytes than were uploaded", server_path)));
  auto opened = crypto::open_sealed(key, **fetched, sealing_context(server_path));
  if (!opened) return std::unexpected(SyncError::local(opened.error()));
  if (!plain || sha256_hex(opened->view()) != *plain)
    return std::unexpected(
        SyncError::local(fmt::format("{}: read back from the server, it does not match the local file", server_path)));
  // Counted after the last check, so `verified` grows by one per upload that passed them all.
  std::lock_guard lock(engine.counters_mutex);
  engine.counters.verified += 1;
  return {};
}

std::expected<UploadOutcome, SyncError> upload_file(SyncEngine& engine, const fs::path& root, const SyncVaultKey& key,
                                                    const std::string& path, const std::optional<std::string>& base,
                                                    bool moving, bool replace_plain, UploadRecorder* records) {
  // A pause holds back just the replacement of plaintext copies; other uploads go on.
  if (replace_plain && moving && engine.paused.load(std::memory_order_acquire)) return skipped();
  const fs::path file = root / path;
  // Taken before the content is read. If the file is edited during the upload, the row keeps the
  // older stamp and no longer matches the file on disk.
  const std::optional<SyncFileStamp> stamp = file_stamp(file);
  if (!stamp) return skipped();
  const bool attachment = path.size() >= 6 && path.starts_with("blobs/");

  Payload payload;
  payload.server_path = path;
  payload.base = base;
  if (key) {
    auto bytes = read_file_raw(file);
    // The file can disappear between the stamp and this read. That is a skip, while other read
    // errors are reported.
    if (!bytes && bytes.error() == ENOENT) return skipped();
    if (!bytes) return std::unexpected(SyncError::local(fmt::format("reading {}: {}", file.string(), io_error_text(bytes.error()))));
    const std::string plain = sha256_hex(*bytes);
    payload.plain_digest = plain;
    if (attachment) {
      // The hash is compared with the end of the path, where the name stands. Without this check,
      // damaged content would be sealed and mapped as if it were what its name promises.
      if (!path.ends_with(plain)) return reject_file(engine, path, *stamp, std::string(kNameMismatch));
      payload.sealed = crypto::seal_bytes(*key, attachment_nonce(*key, *bytes), *bytes, crypto::labels::kSyncBlob);
      payload.server_path = attachment_server_path(sha256_hex(*payload.sealed));
      payload.base = std::nullopt;  // named by its sealed bytes: always new
    } else {
      // Sealing such a file again would store ciphertext as though it were the note's content, and
      // opening it elsewhere would give unreadable data.
      if (bytes->size() >= 5 && bytes->starts_with(crypto::kSealedMagic))
        return reject_file(engine, path, *stamp, std::string(kLocalSealed));
      // With a random nonce the same content seals to different bytes each time, so server digests
      // cannot show whether the content is equal; plain_digest serves for that.
      payload.sealed = crypto::seal_with_random_nonce(*key, *bytes, path);
    }
  }

  auto put = send(engine, file, payload, payload.base);
  if (!put) return std::unexpected(put.error());
  if (put->kind == PutOutcome::Kind::Conflict && !put->current) {
    // The version the base named is gone from the server: offer the file as new, once.
    put = send(engine, file, payload, std::nullopt);
    if (!put) return std::unexpected(put.error());
    // A second answer without a digest leaves nothing to reconcile with. This return also
    // guarantees that put->current is set in the Conflict case below.
    if (put->kind == PutOutcome::Kind::Conflict && !put->current) return skipped();
  }
  switch (put->kind) {
    case PutOutcome::Kind::Conflict:
      return reconcile(engine, file, path, payload, *stamp, *put->current, moving, replace_plain);
    case PutOutcome::Kind::Rejected:
      diagf("[sync]", "{} rejected: {}", path, put->text);
      return reject_file(engine, path, *stamp, put->text);
    case PutOutcome::Kind::Vanished:
      return skipped();
    case PutOutcome::Kind::Stored:
      break;
  }

  std::string recorded;
  if (payload.sealed) {
    recorded = sha256_hex(*payload.sealed);
    // A reply that is not a hash is not compared; the digest computed here is then recorded as it
    // is.
    if (is_blob_name(put->text) && put->text != recorded)
      return std::unexpected(
          SyncError::local(fmt::format("{}: the server stored other bytes than were sent", payload.server_path)));
  } else if (is_blob_name(put->text)) {
    recorded = put->text;
  } else {
    auto hashed = hash_file(file);
    if (!hashed) return std::unexpected(hashed.error());
    recorded = *hashed;
  }

  // Runs before anything is recorded, so a failed read-back leaves no `known` row for this upload.
  if (moving && key) {
    if (auto checked = verify_upload(engine, *key, payload.server_path, recorded, payload.plain_digest); !checked)
      return std::unexpected(checked.error());
  }
  UploadRecord record{path, recorded, *stamp, payload.plain_digest, attachment && payload.sealed.has_value()};
  if (records) {
    if (auto held = records->add(std::move(record)); !held) return std::unexpected(held.error());
  } else if (auto written = write_records(engine, std::span(&record, 1)); !written) {
    return std::unexpected(written.error());
  }

  UploadOutcome out;
  if (key && is_note_json_path(path)) out.catalog_id = note_id_of_path(path);
  {
    // A stored upload clears an earlier refusal of the same path.
    std::lock_guard lock(engine.rejected_mutex);
    engine.rejected.erase(path);
  }
  if (replace_plain && moving) advance_migration_progress(engine, stamp->size);
  return out;
}

}  // namespace orvik
