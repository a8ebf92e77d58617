/*
 * Keeps sealed catalog files on the server and the local `catalog` table in step, in both
 * directions. Going up, a row is derived from the note file, sealed, and put on the server against
 * the digest remembered in `srv`. Coming down, journal changes are sorted into withdrawals and
 * files to fetch, which are then downloaded, opened and applied batch by batch. `srv` ties both
 * ways together: a change whose digest it already holds is not fetched, so this device's own
 * upload need not come back when the journal names it.
 */
#include "sync/catalog_files.hpp"

#include <exception>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "crypto/sealed.hpp"
#include "sync/cat_row.hpp"
#include "sync/db.hpp"
#include "sync/download_file.hpp"
#include "sync/fetch.hpp"
#include "sync/finish.hpp"
#include "sync/catalog_feed.hpp"
#include "sync/status.hpp"
#include "sync/upload.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "vault/blobs.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

// Counts the first request too, for PUTs and DELETEs alike: one try and at most two more.
constexpr int kMaxCatalogRequests = 3;
// Bounds both the downloads held in memory at once and the size of one transaction: 1200 files
// make batches of 500, 500 and 200.
constexpr size_t kCatalogBatch = 500;

// Runs body(i) for every i on the engine's transfer threads. A fault of the crypto core thrown by
// a body is thrown again here once all have returned, as bodies on those threads must not throw.
void run_guarded(SyncEngine& engine, size_t count, const std::function<void(size_t)>& body) {
  std::mutex fault_mutex;
  std::exception_ptr fault;
  run_transfers(engine, count, [&](size_t i) {
    try {
      body(i);
    } catch (...) {
      std::lock_guard lock(fault_mutex);
      if (!fault) fault = std::current_exception();
    }
  });
  if (fault) std::rethrow_exception(fault);
}

// The note's size as its catalog row gives it: the note file, then each distinct attachment its
// `resources` list (entries marked missing left out; a size that is not an integer counts 0).
int64_t note_size_bytes(const Json& note, size_t file_length) {
  int64_t total = static_cast<int64_t>(file_length);
  auto resources = note.find("resources");
  if (resources == note.end() || !resources->is_array()) return total;
  std::set<std::string> seen;
  for (const auto& entry : *resources) {
    if (!entry.is_object()) continue;
    const std::string* sha = json_string_member(entry, "sha256");
    if (!sha) continue;
    // Tested before the digest is marked as seen, so an entry marked missing does not hide a later
    // one with the same digest that is present.
    if (auto missing = entry.find("missing"); missing != entry.end() && *missing == true) continue;
    // With a note file of 1000 bytes and two entries of one digest, 300 bytes each, the total is
    // 1300.
    if (!seen.insert(*sha).second) continue;
    if (auto size = entry.find("size"); size != entry.end()) total += json_int64(*size).value_or(0);
  }
  return total;
}

// The row of note `id` from its file; nothing for a note that cannot be read.
std::optional<CatRow> local_catalog_row(SyncEngine& engine, const std::filesystem::path& root, const std::string& id,
                                        const std::function<CatRow(const Json&)>& derive) {
  auto dir = note_dir(root, id);
  if (!dir) return std::nullopt;
  auto bytes = read_file_bytes(*dir / "note.json");
  if (!bytes) return std::nullopt;
  auto note = parse_json_text(*bytes);
  if (!note) return std::nullopt;
  CatRow row = derive(*note);
  // Id and size are set after `derive`, so they win over whatever it put there. The id has to
  // match the path the row is sealed under, as the reading side skips a row whose id differs from
  // its path.
  row.id = id;
  row.size_bytes = note_size_bytes(*note, bytes->size());
  const std::vector<std::string> names = note_blob_refs(*note);
  std::lock_guard lock(engine.db_mutex);
  for (auto& [plain, server] : blobmap_server_names(engine.db, names)) row.blobs.emplace(plain, server);
  return row;
}

std::expected<void, SyncError> write_one_catalog_file(SyncEngine& engine, const std::filesystem::path& root,
                                                      const SecureBytes& key, const std::string& id, bool verify,
                                                      const std::function<CatRow(const Json&)>& derive) {
  if (stop_requested(engine)) return {};
  auto row = local_catalog_row(engine, root, id, derive);
  if (!row) return {};
  auto text = catalog_file_text(*row);
  if (!text) return std::unexpected(SyncError::local(text.error()));
  const std::string path = catalog_path(id);
  // The path is sealed in as context and given again on opening, so the bytes do not open under
  // another note's path.
  const std::string sealed = crypto::seal_with_random_nonce(key, *text, path);
  // Taken over the sealed bytes, as the journal's digests are compared with it. The random nonce
  // makes it differ each time, even for an unchanged row, so it cannot be worked out again later.
  const std::string digest = sha256_hex(sealed);
  std::optional<std::string> base;
  {
    std::lock_guard lock(engine.db_mutex);
    base = srv_digest(engine.db, path);
  }
  bool stored = false;
  for (int attempt = 0; attempt < kMaxCatalogRequests && !stored; ++attempt) {
    auto put = engine.client->put_file(path, base, sealed);
    if (!put) return std::unexpected(put.error());
    switch (put->kind) {
      case PutOutcome::Kind::Stored:
        stored = true;
        break;
      case PutOutcome::Kind::Conflict:
        // The next PUT names the version the server has now and so replaces it: another device's
        // row for this note is overwritten, not merged.
        base = put->current;
        break;
      case PutOutcome::Kind::Rejected:
        diagf("[sync]", "{} rejected: {}", path, put->text);
        return {};
      case PutOutcome::Kind::Vanished:
        return {};
    }
  }
  if (!stored) return {};  // the server kept answering with another version: the next push tries again
  if (verify) {
    // Checked before the digest goes into `srv`, so a failed check leaves the remembered digest as
    // it was.
    if (auto verified = verify_upload(engine, key, path, digest, sha256_hex(*text)); !verified) return verified;
  }
  {
    std::lock_guard lock(engine.db_mutex);
    if (auto set = srv_set(engine.db, path, digest); !set) return std::unexpected(SyncError::local(set.error()));
  }
  std::lock_guard lock(engine.counters_mutex);
  engine.counters.catalog_pushed += 1;
  return {};
}

// What a download of a catalog file gave: bytes, nothing (not on the server), or an error.
using CatalogDownload = std::expected<std::optional<std::string>, SyncError>;

// The caller must hold the counters mutex, which is not taken here.
void skip_foreign_file(SyncEngine& engine, const std::string& path) {
  diag_line(fmt::format("[sync] {}: not a catalog row of this vault, skipped", path));
  engine.counters.plaintext_skipped += 1;
}

// Step 1: withdrawals and the files to fetch. Under the database mutex, in one transaction.
std::expected<void, SyncError> sort_catalog_changes(SyncEngine& engine, const std::vector<Change>& changes,
                                                    std::vector<std::string>& withdrawn,
                                                    std::vector<const Change*>& fetch) {
  std::lock_guard lock(engine.db_mutex);
  SqliteConnection& db = engine.db;
  if (auto begun = db.exec("BEGIN"); !begun) return std::unexpected(sync_db_error(begun.error()));
  auto sort = [&]() -> std::expected<void, std::string> {
    for (const auto& change : changes) {
      auto id = catalog_path_id(change.path);
      if (!id) continue;
      if (change.is_deletion()) {
        CatRow gone;
        gone.id = *id;
        gone.removed = true;
        if (auto done = write_catalog_row(db, gone); !done) return done;
        // Forgetting the digest means that a file which comes back at this path is fetched again,
        // even with the same content.
        if (auto done = srv_set(db, change.path, std::nullopt); !done) return done;
        withdrawn.push_back(std::move(*id));
      } else if (srv_digest(db, change.path) != change.sha256) {
        // These point into the caller's `changes`, which must stay in place until the last batch
        // is applied.
        fetch.push_back(&change);
      }
    }
    return {};
  };
  if (auto sorted = sort(); !sorted) {
    (void)db.exec("ROLLBACK");
    return std::unexpected(SyncError::local(sorted.error()));
  }
  return commit_sync_transaction(db);
}

// Step 4: one batch's downloads applied in fetch order, in one transaction. The first download
// error is kept in `download_error` unless one is kept already.
std::expected<std::vector<std::string>, SyncError> apply_catalog_batch(SyncEngine& engine, const SecureBytes& key,
                                                                      const std::vector<const Change*>& batch,
                                                                      std::vector<CatalogDownload>& downloads,
                                                                      std::optional<SyncError>& download_error) {
  std::vector<std::string> applied;
  std::lock_guard lock(engine.db_mutex);
  SqliteConnection& db = engine.db;
  if (auto begun = db.exec("BEGIN"); !begun) return std::unexpected(sync_db_error(begun.error()));
  // Held for the whole loop, since both the pulled count and skip_foreign_file change the
  // counters. Taking it before the database mutex elsewhere could deadlock with this order.
  std::lock_guard counters_lock(engine.counters_mutex);
  auto apply = [&]() -> std::expected<void, std::string> {
    for (size_t i = 0; i < batch.size(); ++i) {
      const std::string& path = batch[i]->path;
      CatalogDownload& got = downloads[i];
      if (!got) {
        // A failed download does not stop the batch. Its `srv` entry stays as it was, so the file
        // still counts as not fetched.
        if (!download_error) download_error = got.error();
        continue;
      }
      if (!*got) continue;
      const std::string& bytes = **got;
      auto plain = crypto::open_sealed(key, bytes, path);
      auto row = plain ? parse_cat_row(plain->view()) : std::expected<CatRow, std::string>(std::unexpected(plain.error()));
      // A file that opens can still be wrong: a row naming note B under note A's path would be
      // written as B's, so the id must match the path's.
      if (!row || catalog_path_id(path) != row->id) {
        skip_foreign_file(engine, path);
        continue;
      }
      if (auto written = write_catalog_row(db, *row); !written) return written;
      for (const auto& [plain_name, server_name] : row->blobs) {
        // An ill-formed name drops only its own pair; the row and the other pairs are kept.
        if (!is_blob_name(plain_name) || !is_blob_name(server_name)) continue;
        if (auto put = blobmap_put(db, plain_name, server_name); !put) return put;
      }
      // The digest is of the bytes received, not the one the change named. If the server already
      // had a newer version, `srv` holds the newer digest, and the later change for it is not
      // fetched again.
      if (auto set = srv_set(db, path, sha256_hex(bytes)); !set) return set;
      engine.counters.catalog_pulled += 1;
      applied.push_back(row->id);
    }
    return {};
  };
  if (auto done = apply(); !done) {
    (void)db.exec("ROLLBACK");
    return std::unexpected(SyncError::local(done.error()));
  }
  if (auto committed = commit_sync_transaction(db); !committed) return std::unexpected(committed.error());
  return applied;
}

// The rows of `ids` into the index, then one `sync-changed` for them.
std::expected<void, SyncError> announce_catalog_rows(SyncEngine& engine, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  // The index code reads through a connection of its own, so the rows must be committed before
  // this call. The event comes after it, so that a listener does not look too early.
  if (auto indexed = index_catalog_rows(engine, ids); !indexed) return std::unexpected(SyncError::local(indexed.error()));
  emit_sync_changed(engine, ids.size(), false);
  return {};
}

}  // namespace

std::expected<void, SyncError> write_catalog_rows(SyncEngine& engine, const std::filesystem::path& root,
                                                  const SyncVaultKey& key, const std::vector<std::string>& ids,
                                                  bool verify) {
  if (!key || ids.empty() || !engine.integration || !engine.integration->note_catalog_row) return {};
  const auto& derive = engine.integration->note_catalog_row;
  // One slot for each id, sized before the threads start: each body writes only its own, so no
  // lock is needed. A failing note does not stop the others, as the results are looked at after
  // all have run.
  std::vector<std::expected<void, SyncError>> results(ids.size());
  run_guarded(engine, ids.size(), [&](size_t i) {
    results[i] = write_one_catalog_file(engine, root, *key, ids[i], verify, derive);
  });
  for (auto& result : results)
    if (!result) return result;
  return {};
}

std::expected<void, SyncError> remove_catalog_row(SyncEngine& engine, std::string_view id) {
  const std::string path = catalog_path(id);
  std::optional<std::string> base;
  {
    std::lock_guard lock(engine.db_mutex);
    base = srv_digest(engine.db, path);
  }
  if (!base) return {};
  for (int attempt = 0; attempt < kMaxCatalogRequests; ++attempt) {
    auto deleted = engine.client->server_delete_file(path, *base);
    if (!deleted) return std::unexpected(deleted.error());
    // An answer without a current digest leaves nothing to aim another DELETE at, so it ends the
    // loop as a deletion does.
    if (deleted->kind == DeleteOutcome::Kind::Deleted || !deleted->current) break;
    base = deleted->current;
  }
  std::lock_guard lock(engine.db_mutex);
  if (auto forgot = srv_set(engine.db, path, std::nullopt); !forgot) return std::unexpected(SyncError::local(forgot.error()));
  return {};
}

std::expected<void, SyncError> apply_catalog_changes(SyncEngine& engine, const SecureBytes& key,
                                                     const std::vector<Change>& changes) {
  if (changes.empty()) return {};
  std::vector<std::string> withdrawn;
  std::vector<const Change*> fetch;
  if (auto sorted = sort_catalog_changes(engine, changes, withdrawn, fetch); !sorted) return sorted;

  stage_begin(engine, "catalog", static_cast<int64_t>(fetch.size()));
  std::optional<SyncError> download_error;
  {
    // The stage closes however the batches end, so no later state shows it.
    struct StageEnd {
      SyncEngine& engine;
      ~StageEnd() { stage_end(engine); }
    } stage_end_guard{engine};
    for (size_t at = 0; at < fetch.size();) {
      const size_t end = std::min(fetch.size(), at + kCatalogBatch);
      const std::vector<const Change*> batch(fetch.begin() + static_cast<std::ptrdiff_t>(at),
                                             fetch.begin() + static_cast<std::ptrdiff_t>(end));
      std::vector<CatalogDownload> downloads(batch.size(), std::optional<std::string>());
      run_transfers(engine, batch.size(),
                    [&](size_t i) {
                      downloads[i] = engine.client->server_get_file(batch[i]->path, download_limit(batch[i]->size));
                    });
      auto applied = apply_catalog_batch(engine, key, batch, downloads, download_error);
      if (!applied) return std::unexpected(applied.error());
      if (auto announced = announce_catalog_rows(engine, *applied); !announced) return announced;
      stage_advance(engine, static_cast<int64_t>(batch.size()));
      at = end;
      // New key, new tables: what is left belongs to a later pass.
      if (engine.key_reset.load()) break;
    }
  }
  // Runs also after a key reset or a failed download, since the withdrawals were committed in the
  // first step. Their ids have no catalog row any more, which is how they end up among the ids the
  // index drops.
  if (auto announced = announce_catalog_rows(engine, withdrawn); !announced) return announced;
  if (download_error) return std::unexpected(*download_error);
  return {};
}

}  // namespace orvik
