/*
 * Downloads batches of files on the transfer threads and afterwards records the results on the
 * calling thread. download_notes fetches note files, records them, then passes the ids that
 * arrived to fetch_missing_attachments and finish_sync_changes. Both download functions give each
 * worker its own slot in a vector of outcomes, so the vector needs no lock and keeps the order of
 * the requests. Files missing on the server must be neutralised before record_transfer_results
 * sees the batch, since it returns the first failed outcome as the batch's error.
 */
#include "sync/fetch.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "sync/db.hpp"
#include "sync/engine.hpp"
#include "sync/finish.hpp"
#include "sync/paths.hpp"
#include "util/diag.hpp"
#include "util/parallel.hpp"
#include "vault/blobs.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMissingInTheCloud = "missing in the cloud";

// An id "ab12" gives "notes/ab/ab12/note.json". An id under two bytes gives an empty path, which
// download_notes leaves to is_syncable_path to drop.
std::string note_file_path(const std::string& id) {
  if (id.size() < 2) return {};
  return "notes/" + id.substr(0, 2) + "/" + id + "/note.json";
}

// A file the server does not have is no failure here: one line, and the outcome counts as skipped.
// Answers whether it was such a file.
bool skip_if_missing_in_the_cloud(DownloadOutcome& outcome) {
  if (outcome.kind != DownloadOutcome::Kind::Failed) return false;
  const std::string text = sync_error_text(outcome.error);
  // The case is recognised by the error's wording alone, so the text sync_error_text produces must
  // keep containing this phrase.
  if (text.find(kMissingInTheCloud) == std::string::npos) return false;
  diag("[sync]", text);
  outcome = DownloadOutcome{};
  return true;
}

}  // namespace

void run_transfers(SyncEngine& engine, size_t count, const std::function<void(size_t)>& body) {
  if (count == 0) return;
  // A false result means that nothing was run, so the loop below can call the body for every index
  // without repeating one.
  if (run_on_transfer_threads(engine.transfer_pool.get(), engine.worker_count, count, body)) return;
  for (size_t i = 0; i < count; ++i) body(i);
}

void run_transfers_by_shard(SyncEngine& engine, size_t count, const std::function<std::string_view(size_t)>& path_of,
                            const std::function<void(size_t)>& body) {
  // The keys are views into the strings path_of refers to, so those strings must stay in place
  // during this loop.
  std::unordered_map<std::string_view, size_t> placed;  // files of each shard placed so far
  std::vector<std::pair<size_t, size_t>> turns(count);   // (turn within its shard, index)
  for (size_t i = 0; i < count; ++i) {
    const std::string_view path = path_of(i);
    const size_t first = path.find('/');
    const size_t second = first == std::string_view::npos ? first : path.find('/', first + 1);
    // For files a and b in notes/aa and c in notes/bb the pairs are (0,0), (1,1), (0,2), and
    // sorting by turn gives a, c, b. A path with fewer than two slashes has no second position, so
    // the whole path is its shard.
    turns[i] = {placed[path.substr(0, second)]++, i};
  }
  std::stable_sort(turns.begin(), turns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  run_transfers(engine, count, [&](size_t k) { body(turns[k].second); });
}

bool is_stopping_sync_error(const SyncError& error) {
  switch (error.kind) {
    case SyncError::Kind::Offline:
    case SyncError::Kind::Auth:
    case SyncError::Kind::Locked:
      return true;
    case SyncError::Kind::Http:
      // Other statuses, such as 404, give false: they say something about one file, not about the
      // server or the token.
      return error.status == 401 || error.status == 403 || error.status == 429 ||
             (error.status >= 500 && error.status <= 599);
    case SyncError::Kind::Local:
      return false;
  }
  return false;
}

std::expected<void, SyncError> commit_sync_transaction(SqliteConnection& db) {
  auto committed = db.exec("COMMIT");
  if (committed) return {};
  // SQLite may or may not have ended the transaction when COMMIT fails. Autocommit is 0 only while
  // one is still open, and only then is there anything to roll back.
  if (sqlite3_get_autocommit(db.handle()) == 0) (void)db.exec("ROLLBACK");
  return std::unexpected(SyncError::local(committed.error().message));
}

std::expected<void, SyncError> record_transfer_results(SyncEngine& engine,
                                                       const std::vector<DownloadOutcome>& outcomes) {
  std::optional<SyncError> first_failure;
  std::lock_guard db_lock(engine.db_mutex);
  std::lock_guard counters_lock(engine.counters_mutex);
  for (const auto& outcome : outcomes) {
    if (outcome.kind == DownloadOutcome::Kind::Failed) {
      // Only remembered, so that the good downloads after it are still recorded: done, failed,
      // done writes two rows and then returns the failure.
      if (!first_failure) first_failure = outcome.error;
      continue;
    }
    if (outcome.kind == DownloadOutcome::Kind::NotOnServer || outcome.done.not_applied) continue;
    const DownloadDone& d = outcome.done;
    if (auto put = known_put(engine.db, d.local_path, d.server_hash, d.mtime, d.size, d.plain_hash); !put)
      return std::unexpected(SyncError::local(put.error()));
    if (d.local_path.starts_with("blobs/") && d.plain_hash) {
      if (auto put = blobmap_put(engine.db, *d.plain_hash, d.server_hash); !put)
        return std::unexpected(SyncError::local(put.error()));
    }
    if (d.written) {
      engine.counters.downloaded += 1;
      engine.counters.downloaded_bytes += d.size;
    } else {
      engine.counters.matched += 1;
    }
  }
  if (first_failure) return std::unexpected(*first_failure);
  return {};
}

std::expected<void, SyncError> fetch_missing_attachments(SyncEngine& engine, const std::vector<std::string>& ids) {
  const Path& root = engine.vault->vault_root;
  // The notes are read side by side; their attachments are taken in the order of the ids.
  std::vector<std::vector<std::string>> refs(ids.size());
  parallel_for(ids.size(), [&](size_t i) {
    if (auto note = read_note_json(root, ids[i])) refs[i] = note_blob_refs(*note);
  });
  std::vector<std::string> wanted;
  std::unordered_set<std::string> seen;
  for (const auto& names : refs) {
    for (const auto& name : names) {
      std::string path = attachment_server_path(name);
      // Two notes may refer to the same attachment; only its first mention goes on to the disk
      // check.
      if (!seen.insert(path).second) continue;
      std::error_code ec;
      // With the error code overload a failed check does not throw but reads as absent, so the
      // file is requested.
      if (fs::exists(root / path, ec)) continue;
      wanted.push_back(std::move(path));
    }
  }
  if (wanted.empty()) return {};

  // Asked before the database mutex is taken, because the key lock must never be held together
  // with it.
  const bool has_key = current_vault_key(engine) != nullptr;
  std::vector<std::pair<std::string, std::string>> requests;  // (local path, server path)
  {
    std::lock_guard lock(engine.db_mutex);
    requests = blob_server_paths(wanted, has_key, engine.db);
  }
  // Sized by the requests, not by `wanted`: blob_server_paths may leave out attachments that have
  // no server name.
  std::vector<DownloadOutcome> outcomes(requests.size());
  // Flushed together, then installed, as a page's own downloads are.
  DownloadStaging staging;
  auto path_of = [&](size_t i) { return std::string_view(requests[i].first); };
  run_transfers_by_shard(engine, requests.size(), path_of, [&](size_t i) {
    const auto& [local, server] = requests[i];
    outcomes[i] = download_file(engine, server, local, std::nullopt, std::nullopt, std::nullopt, &staging);
  });
  if (staging.size() > 0) {
    staging.flush(engine.transfer_pool.get());
    const std::vector<DownloadOutcome> installed = staging.install_all(engine.device_label);
    // A staged outcome is provisional and holds its index in the staging. The result of installing
    // that file replaces it, so a failed install is reported and not recorded as done.
    for (auto& outcome : outcomes)
      if (outcome.kind == DownloadOutcome::Kind::Done && outcome.done.staged)
        outcome = installed.at(*outcome.done.staged);
  }
  for (auto& outcome : outcomes) skip_if_missing_in_the_cloud(outcome);
  return record_transfer_results(engine, outcomes);
}

std::expected<void, SyncError> download_notes(SyncEngine& engine, const std::vector<std::string>& ids) {
  const Path& root = engine.vault->vault_root;
  std::vector<std::string> paths;
  for (const auto& id : ids) {
    std::string path = note_file_path(id);
    if (is_syncable_path(path)) paths.push_back(std::move(path));
  }
  std::vector<DownloadOutcome> outcomes(paths.size());
  run_transfers_by_shard(engine, paths.size(), [&](size_t i) { return std::string_view(paths[i]); }, [&](size_t i) {
    // The stamp is read on the worker just before its download, not when the list is built.
    outcomes[i] = download_file(engine, paths[i], paths[i], file_stamp(root / paths[i]), std::nullopt);
  });
  for (auto& outcome : outcomes) {
    // The flag makes the modes pass run again at the next period, while the missing note no longer
    // fails this batch.
    if (skip_if_missing_in_the_cloud(outcome)) engine.retry_modes.store(true, std::memory_order_release);
  }
  if (auto recorded = record_transfer_results(engine, outcomes); !recorded) return recorded;

  std::vector<std::string> arrived;
  for (const auto& outcome : outcomes) {
    if (outcome.kind != DownloadOutcome::Kind::Done || outcome.done.not_applied) continue;
    if (auto id = note_id_of_path(outcome.done.local_path)) arrived.push_back(std::move(*id));
  }
  // The result is kept back until the finish has run, so notes that arrived are still indexed when
  // an attachment fails. If both fail, the finish's error is returned.
  auto fetched = fetch_missing_attachments(engine, arrived);
  if (auto finished = finish_sync_changes(engine, arrived, false); !finished) return finished;
  return fetched;
}

}  // namespace orvik
