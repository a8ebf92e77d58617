#include "sync/push.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "sync/catalog_files.hpp"
#include "sync/db.hpp"
#include "sync/download_file.hpp"
#include "sync/migration.hpp"
#include "sync/status.hpp"
#include "sync/upload.hpp"
#include "util/diag.hpp"
#include "vault/journal.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr size_t kJobsPerWorker = 4;
// A full push stops when more files than this are gone and they are more than a tenth of the known.
constexpr size_t kMassDeletionFloor = 500;
constexpr size_t kMassDeletionShare = 10;
constexpr std::string_view kPushStage = "push";

// ---------------------------------------------------------------------------------------------
// Candidates

// The components of a path after lexical normalisation, without empty and "." ones.
std::vector<std::string> path_parts(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.lexically_normal()) {
    std::string text = part.string();
    if (!text.empty() && text != ".") out.push_back(std::move(text));
  }
  return out;
}

// The "/"-separated path of `absolute` below `root` (compared component by component); nothing for
// a path outside the root or the root itself.
std::optional<std::string> vault_relative(const std::vector<std::string>& root_parts, const fs::path& absolute) {
  if (!absolute.is_absolute()) return std::nullopt;
  const std::vector<std::string> parts = path_parts(absolute);
  if (parts.size() <= root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin()))
    return std::nullopt;
  std::string out;
  for (size_t i = root_parts.size(); i < parts.size(); ++i) {
    if (parts[i] == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Adds `prefix` + the name of every regular file in the open folder `dir` to `out`; the names of
// its folders. Entry types come from the listing itself, so a file costs no stat of its own.
std::vector<std::string> list_folder_files(DIR* dir, const std::string& prefix, bool skip_hidden,
                                     std::set<std::string>& out) {
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (skip_hidden && (name.starts_with(".") || name.find(".tmp-") != std::string_view::npos)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      folders.emplace_back(name);
    } else if (type == DT_REG) {
      std::string rel = prefix + std::string(name);
      std::replace(rel.begin(), rel.end(), '\\', '/');
      out.insert(std::move(rel));
    }
  }
  return folders;
}

// The folder `name` of the open folder `parent`, itself never a link; nothing when it cannot be
// opened.
DIR* open_subfolder(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (!dir) ::close(fd);
  return dir;
}

// list_folder_files for `dir` and every folder below it, depth first; closes `dir`.
void walk_folder_tree(DIR* dir, const std::string& prefix, bool skip_hidden, std::set<std::string>& out) {
  for (const auto& name : list_folder_files(dir, prefix, skip_hidden, out)) {
    if (DIR* sub = open_subfolder(::dirfd(dir), name)) walk_folder_tree(sub, prefix + name + "/", skip_hidden, out);
  }
  ::closedir(dir);
}

// Adds the vault-relative path of every regular file below `dir`. Symbolic links are neither
// entered nor taken as files; with `skip_hidden`, entries named ".*" or holding ".tmp-" are left
// out, folders among them not entered. An unreadable folder adds what could be read.
void walk_regular_files(const fs::path& root, const fs::path& dir, bool skip_hidden, std::set<std::string>& out) {
  DIR* opened = ::opendir(dir.c_str());
  if (!opened) return;
  std::string prefix = dir.lexically_relative(root).generic_string();
  if (prefix == ".") prefix.clear();
  if (!prefix.empty()) prefix += '/';
  walk_folder_tree(opened, prefix, skip_hidden, out);
}

// Runs body(i) for i in [0, count) on up to the engine's worker count of threads, or inline when
// no thread can be started. An exception thrown by a body (a fault of the crypto core) is thrown
// again here once all have returned.
void run_guarded_transfers(SyncEngine& engine, size_t count, const std::function<void(size_t)>& body) {
  std::mutex fault_mutex;
  std::exception_ptr fault;
  auto guarded = [&](size_t i) {
    try {
      body(i);
    } catch (...) {
      std::lock_guard lock(fault_mutex);
      if (!fault) fault = std::current_exception();
    }
  };
  if (!run_on_transfer_threads(engine.transfer_pool.get(), engine.worker_count, count, guarded)) {
    for (size_t i = 0; i < count; ++i) guarded(i);
  }
  if (fault) std::rethrow_exception(fault);
}

// walk_regular_files of the whole vault, hidden entries left out, on the engine's transfer threads:
// the first two levels (the vault's own folders, then each note shard and record folder) are
// listed here, and the folders below them walked in parallel, each into a set of its own. Only the
// folders being listed are open at a time.
void walk_vault(SyncEngine& engine, const fs::path& root, std::set<std::string>& out) {
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return;
  struct CloseAtEnd {
    int fd;
    ~CloseAtEnd() { ::close(fd); }
  } root_closer{root_fd};
  // A folder by its path below the vault ("" for the vault itself), never entered through a link.
  auto open_below_root = [&](const std::string& prefix) -> DIR* {
    if (prefix.empty()) {
      const int fd = ::dup(root_fd);
      DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
      if (!dir && fd >= 0) ::close(fd);
      return dir;
    }
    return open_subfolder(root_fd, prefix.substr(0, prefix.size() - 1));
  };
  std::vector<std::string> level{""};
  for (int depth = 0; depth < 2; ++depth) {
    std::vector<std::string> next;
    for (const auto& prefix : level) {
      DIR* dir = open_below_root(prefix);
      if (!dir) continue;
      for (const auto& name : list_folder_files(dir, prefix, true, out)) next.push_back(prefix + name + "/");
      ::closedir(dir);
    }
    level = std::move(next);
  }
  std::vector<std::set<std::string>> found(level.size());
  run_guarded_transfers(engine, level.size(), [&](size_t i) {
    if (DIR* dir = open_below_root(level[i])) walk_folder_tree(dir, level[i], true, found[i]);
  });
  for (auto& files : found) out.merge(files);
}

struct Candidates {
  std::set<std::string> paths;
  std::map<std::string, KnownEntry> known;
};

// The drained journal's paths under the vault; for a folder, or a path that is gone, also every
// file below it and every known path below it (a removed note folder deletes its files).
Candidates incremental_candidates(SyncEngine& engine, const fs::path& root, const std::vector<Path>& drained) {
  Candidates out;
  const std::vector<std::string> root_parts = path_parts(root);
  for (const auto& absolute : drained) {
    auto rel = vault_relative(root_parts, absolute);
    if (!rel) continue;
    std::error_code ec;
    const auto status = fs::symlink_status(root / *rel, ec);
    const bool gone = ec || !fs::exists(status);
    if (gone || fs::is_directory(status)) {
      const std::string prefix = *rel + "/";
      {
        std::lock_guard lock(engine.db_mutex);
        if (auto stmt = engine.db.cached("SELECT path FROM known WHERE substr(path,1,?)=?")) {
          (*stmt)->bind_int64(1, static_cast<int64_t>(prefix.size())).bind_text(2, prefix);
          while (true) {
            auto row = (*stmt)->step();
            if (!row || !*row) break;
            if (auto path = (*stmt)->column_text(0)) out.paths.insert(std::move(*path));
          }
        }
      }
      if (!gone) walk_regular_files(root, root / *rel, false, out.paths);
    }
    out.paths.insert(std::move(*rel));
  }
  std::erase_if(out.paths, [](const std::string& p) { return !is_syncable_path(p); });
  std::lock_guard lock(engine.db_mutex);
  for (const auto& path : out.paths)
    if (auto row = known_entry(engine.db, path)) out.known.emplace(path, std::move(*row));
  return out;
}

// Every syncable file of the vault and every path of the `known` table.
std::expected<Candidates, SyncError> full_candidates(SyncEngine& engine, const fs::path& root) {
  Candidates out;
  walk_vault(engine, root, out.paths);
  {
    std::lock_guard lock(engine.db_mutex);
    auto stmt = engine.db.prepare("SELECT path, sha256, mtime, size, plain, enc FROM known");
    if (!stmt) return std::unexpected(sync_db_error(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sync_db_error(row.error()));
      if (!*row) break;
      auto path = stmt->column_text(0);
      auto entry = known_entry_of_row(*stmt, 1);
      if (!path || !entry) continue;
      out.paths.insert(*path);
      out.known.emplace(std::move(*path), std::move(*entry));
    }
  }
  std::erase_if(out.paths, [](const std::string& p) { return !is_syncable_path(p); });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Classification

struct Classified {
  std::vector<PushItem> items;
  std::vector<std::pair<std::string, KnownEntry>> refreshes;  // rows with the file's new stamp
  int64_t files = 0;                                          // local files among the candidates
  int64_t bytes = 0;
  int64_t replace_plain_files = 0;
  int64_t replace_plain_bytes = 0;
};

// The stamp of every path of `paths`, in the set's order, taken on the transfer threads a block at a
// time: a full push stats every file of the vault.
std::vector<std::optional<SyncFileStamp>> stamp_all(SyncEngine& engine, const fs::path& root,
                                                    const std::set<std::string>& paths) {
  constexpr size_t kBlock = 256;
  std::vector<const std::string*> order;
  order.reserve(paths.size());
  for (const auto& path : paths) order.push_back(&path);
  std::vector<std::optional<SyncFileStamp>> stamps(order.size());
  run_guarded_transfers(engine, (order.size() + kBlock - 1) / kBlock, [&](size_t block) {
    const size_t end = std::min(order.size(), (block + 1) * kBlock);
    for (size_t i = block * kBlock; i < end; ++i) stamps[i] = file_stamp(root / *order[i]);
  });
  return stamps;
}

std::expected<Classified, SyncError> classify(SyncEngine& engine, const fs::path& root, const Candidates& candidates,
                                              bool has_key) {
  std::map<std::string, RejectedFile> rejected;
  {
    // A copy: hashing below must not hold up the status, which reads the map.
    std::lock_guard lock(engine.rejected_mutex);
    rejected = engine.rejected;
  }
  Classified out;
  const std::vector<std::optional<SyncFileStamp>> stamps = stamp_all(engine, root, candidates.paths);
  size_t at = 0;
  for (const auto& path : candidates.paths) {
    const auto found = candidates.known.find(path);
    const std::optional<KnownEntry> known =
        found == candidates.known.end() ? std::nullopt : std::optional<KnownEntry>(found->second);
    const std::optional<SyncFileStamp>& stamp = stamps[at++];
    if (!stamp) {
      if (!known) continue;
      if (has_key && !known->enc) {
        out.items.push_back({PushItem::Kind::ForgetKnown, path});
      } else {
        out.items.push_back({PushItem::Kind::DeleteRemote, path, std::nullopt, false, *known});
      }
      continue;
    }
    out.files += 1;
    out.bytes += stamp->size;
    const bool same_stamp = known && known->mtime == stamp->mtime && known->size == stamp->size;
    if (same_stamp && (!has_key || known->enc)) continue;
    if (auto refused = rejected.find(path);
        refused != rejected.end() && refused->second.mtime == stamp->mtime && refused->second.size == stamp->size)
      continue;
    // A file the database does not know goes up whatever it holds: nothing to compare its hash with.
    if (!known) {
      out.items.push_back({PushItem::Kind::Upload, path});
      continue;
    }
    auto hash = local_content_hash(root, path, *stamp, known);
    if (!hash) return std::unexpected(hash.error());
    const bool replace_plain = has_key && !known->enc;
    if (*hash != known_plain_hash(*known) || replace_plain) {
      out.items.push_back({PushItem::Kind::Upload, path, known->sha256, replace_plain});
      if (replace_plain) {
        out.replace_plain_files += 1;
        out.replace_plain_bytes += stamp->size;
      }
      continue;
    }
    KnownEntry refreshed = *known;
    refreshed.mtime = stamp->mtime;
    refreshed.size = stamp->size;
    out.refreshes.emplace_back(path, std::move(refreshed));
  }
  return out;
}

// Rewrites the `known` rows of files whose content is unchanged under a new stamp, in one
// transaction.
std::expected<void, SyncError> write_stamp_refreshes(SyncEngine& engine,
                                                     const std::vector<std::pair<std::string, KnownEntry>>& rows) {
  if (rows.empty()) return {};
  std::lock_guard lock(engine.db_mutex);
  auto tx = SqliteTransaction::begin(engine.db);
  if (!tx) return std::unexpected(sync_db_error(tx.error()));
  for (const auto& [path, row] : rows) {
    auto stmt = engine.db.cached("INSERT OR REPLACE INTO known(path,sha256,mtime,size,plain,enc) VALUES(?,?,?,?,?,?)");
    if (!stmt) return std::unexpected(sync_db_error(stmt.error()));
    (*stmt)->bind_text(1, path).bind_text(2, row.sha256).bind_int64(3, row.mtime).bind_int64(4, row.size);
    (*stmt)->bind_opt_text(5, row.enc ? row.plain : std::nullopt).bind_int64(6, row.enc ? 1 : 0);
    if (auto done = (*stmt)->run(); !done) return std::unexpected(sync_db_error(done.error()));
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(sync_db_error(committed.error()));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Transfers

// What the push hands on at its end.
struct PushResults {
  std::vector<std::string> reindex;          // notes changed here by the push
  std::vector<std::string> catalog_write;    // notes whose catalog row is due
  std::vector<std::string> catalog_remove;   // notes deleted on the server
  bool meta_changed = false;
  int64_t replace_plain_done = 0;
};

// Sets the move's progress before its uploads; the first full push of the move also fixes its
// start, from which the estimate is made.
void set_migration_progress(SyncEngine& engine, const Classified& c) {
  std::lock_guard lock(engine.migration_mutex);
  engine.migration = SyncMigrationProgress{c.files,
                                           c.files - c.replace_plain_files,
                                           c.bytes,
                                           c.bytes - c.replace_plain_bytes,
                                           std::nullopt,
                                           engine.paused.load(std::memory_order_acquire),
                                           false};
  std::lock_guard start_lock(engine.migration_start_mutex);
  if (!engine.migration_start_ms) {
    engine.migration_start_ms = engine.clock->steady_ms();
    engine.migration_start_bytes_done = engine.migration->bytes_done;
  }
}

using UploadResult = std::expected<UploadOutcome, SyncError>;

// Uploads the jobs (sorted, so each class is one run) class by class. Within a class the workers
// take the next job as each finishes, with no wait for a slower neighbour. The jobs count in
// chunks: after a hard error no job of a later chunk starts, so the push ends with the first hard
// error once its chunk ran; after the stop flag no job starts and the push ends with success; the
// first offline error ends it once every job ran. The sync database takes the uploads' rows a batch
// at a time, every row of a class before the next class starts; a batch it refuses is a hard error.
std::expected<bool, SyncError> upload_all(SyncEngine& engine, const fs::path& root, const SyncVaultKey& key,
                                          bool moving, const std::vector<const PushItem*>& jobs, size_t item_count,
                                          size_t& done, PushResults& results) {
  if (jobs.empty()) return true;  // no stage, so a push with nothing to send stays silent
  stage_begin(engine, std::string(kPushStage), static_cast<int64_t>(jobs.size()));
  // The stage closes however the uploads end, so no later state shows it.
  struct StageEnd {
    SyncEngine& engine;
    ~StageEnd() { stage_end(engine); }
  } stage_end_guard{engine};

  const size_t chunk_size = kJobsPerWorker * std::max<size_t>(engine.worker_count, 1);
  constexpr size_t kNoChunk = std::numeric_limits<size_t>::max();
  std::optional<SyncError> offline;
  size_t at = 0;
  while (at < jobs.size()) {
    const int cls = path_class(jobs[at]->path);
    size_t end = at;
    while (end < jobs.size() && path_class(jobs[end]->path) == cls) ++end;
    if (stop_requested(engine)) return false;
    set_sync_state(engine, "pushing", static_cast<int64_t>(item_count - done), std::nullopt, done == 0);

    const size_t count = end - at;
    std::vector<std::optional<UploadResult>> outcomes(count);
    std::atomic<size_t> hard_chunk{kNoChunk};  // the first chunk with a hard error
    std::atomic<size_t> finished{0};
    const size_t done_before = done;
    UploadRecorder recorder(engine);
    const auto upload_one = [&](size_t i) {
      if (i / chunk_size > hard_chunk.load() || stop_requested(engine)) return;
      const PushItem& job = *jobs[at + i];
      UploadResult outcome = upload_file(engine, root, key, job.path, job.base, moving, job.replace_plain, &recorder);
      if (!outcome && outcome.error().kind != SyncError::Kind::Offline) {
        size_t seen = hard_chunk.load();
        while (i / chunk_size < seen && !hard_chunk.compare_exchange_weak(seen, i / chunk_size)) {
        }
      }
      outcomes[i] = std::move(outcome);
      stage_advance(engine, 1);
      const size_t n = finished.fetch_add(1) + 1;
      if (n % chunk_size == 0)
        set_sync_state(engine, "pushing", static_cast<int64_t>(item_count - done_before - n), std::nullopt, false);
    };
    try {
      run_guarded_transfers(engine, count, upload_one);
    } catch (...) {
      (void)recorder.flush();  // the uploads that went through keep their rows
      throw;
    }
    const auto recorded = recorder.flush();
    done += finished.load();

    std::optional<SyncError> hard;
    bool skipped = false;
    for (size_t i = 0; i < count; ++i) {
      if (!outcomes[i]) {
        skipped = true;
        continue;
      }
      const UploadResult& outcome = *outcomes[i];
      if (!outcome) {
        if (outcome.error().kind == SyncError::Kind::Offline) {
          diagf("[sync]", "{}; the file goes in the next cycle", sync_error_text(outcome.error()));
          if (!offline) offline = outcome.error();
        } else if (!hard) {
          hard = outcome.error();
        }
        continue;
      }
      if (outcome->skipped) continue;
      if (outcome->reindex_id) results.reindex.push_back(*outcome->reindex_id);
      if (outcome->catalog_id) results.catalog_write.push_back(*outcome->catalog_id);
      results.meta_changed = results.meta_changed || outcome->meta_changed;
      if (jobs[at + i]->replace_plain) results.replace_plain_done += 1;
    }
    if (!hard && !recorded) hard = recorded.error();
    if (hard) return std::unexpected(*hard);
    if (skipped) return false;  // stopped
    at = end;
  }
  if (offline) return std::unexpected(*offline);
  return true;
}

// The server holds another version than the one deleted here: it comes back, so the deletion loses.
std::expected<void, SyncError> take_server_version(SyncEngine& engine, const std::string& server_path,
                                                   const std::string& path, PushResults& results) {
  DownloadOutcome got = download_file(engine, server_path, path, std::nullopt, std::nullopt);
  if (got.kind == DownloadOutcome::Kind::Failed) return std::unexpected(got.error);
  if (got.kind != DownloadOutcome::Kind::Done) return {};
  const DownloadDone& d = got.done;
  if (!d.not_applied) {
    std::lock_guard lock(engine.db_mutex);
    if (auto put = known_put(engine.db, path, d.server_hash, d.mtime, d.size, d.plain_hash); !put)
      return std::unexpected(SyncError::local(put.error()));
  }
  if (is_note_json_path(path)) {
    if (auto id = note_id_of_path(path)) results.reindex.push_back(*id);
  }
  if (path_class(path) == 2) results.meta_changed = true;
  return {};
}

std::expected<void, SyncError> delete_remote(SyncEngine& engine, const PushItem& item, bool has_key,
                                             PushResults& results) {
  const std::string server_path =
      has_key && path_class(item.path) == 0 ? attachment_server_path(item.known.sha256) : item.path;
  auto deleted = engine.client->server_delete_file(server_path, item.known.sha256);
  if (!deleted) return std::unexpected(deleted.error());
  if (deleted->kind == DeleteOutcome::Kind::Conflict && deleted->current)
    return take_server_version(engine, server_path, item.path, results);
  {
    std::lock_guard lock(engine.db_mutex);
    if (auto forgot = known_delete(engine.db, item.path); !forgot) return forgot;
  }
  {
    std::lock_guard lock(engine.counters_mutex);
    engine.counters.deleted_remote += 1;
  }
  if (has_key && is_note_json_path(item.path)) {
    if (auto id = note_id_of_path(item.path)) results.catalog_remove.push_back(*id);
  }
  return {};
}

// Deletions and forgotten rows, one after the other in sorted order. Ends with success when
// stopped; the first failure ends it.
std::expected<bool, SyncError> delete_all(SyncEngine& engine, const std::vector<PushItem>& items, bool has_key,
                                          size_t& done, PushResults& results) {
  for (const auto& item : items) {
    if (item.kind == PushItem::Kind::Upload) continue;
    if (stop_requested(engine)) return false;
    set_sync_state(engine, "pushing", static_cast<int64_t>(items.size() - done), std::nullopt, false);
    if (item.kind == PushItem::Kind::ForgetKnown) {
      std::lock_guard lock(engine.db_mutex);
      if (auto forgot = known_delete(engine.db, item.path); !forgot) return std::unexpected(forgot.error());
    } else if (auto deleted = delete_remote(engine, item, has_key, results); !deleted) {
      return std::unexpected(deleted.error());
    }
    done += 1;
  }
  return true;
}

void drop_empty(std::vector<std::string>& ids) {
  std::erase_if(ids, [](const std::string& id) { return id.empty(); });
}

// With a key: queues the sealed notes whose catalog file the server lacks (full pushes, unless a
// move is held), writes the queued rows and removes those of deleted notes.
std::expected<void, SyncError> update_catalog_files(SyncEngine& engine, const fs::path& root, const SyncVaultKey& key,
                                                    bool full, bool moving, const std::set<std::string>& candidates,
                                                    PushResults& results) {
  const bool held = engine.paused.load(std::memory_order_acquire);
  if (full && (!moving || !held)) {
    std::lock_guard lock(engine.db_mutex);
    for (const auto& path : candidates) {
      if (!is_note_json_path(path)) continue;
      auto id = note_id_of_path(path);
      if (!id) continue;
      auto row = known_entry(engine.db, path);
      if (row && row->enc && !srv_digest(engine.db, "catalog/" + *id + ".json")) results.catalog_write.push_back(*id);
    }
  }
  std::vector<std::string>& ids = results.catalog_write;
  drop_empty(ids);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (!ids.empty()) {
    if (auto written = write_catalog_rows(engine, root, key, ids, moving); !written) return written;
  }
  for (const auto& id : results.catalog_remove) {
    if (auto removed = remove_catalog_row(engine, id); !removed) return removed;
  }
  return {};
}

}  // namespace

std::string known_plain_hash(const KnownEntry& known) {
  if (known.enc) return known.plain.value_or(std::string());
  return known.sha256;
}

std::expected<std::string, SyncError> local_content_hash(const fs::path& root, const std::string& path,
                                                         const SyncFileStamp& stamp,
                                                         const std::optional<KnownEntry>& known) {
  if (known && known->mtime == stamp.mtime && known->size == stamp.size) return known_plain_hash(*known);
  if (path.starts_with("blobs/")) return path.substr(path.rfind('/') + 1);
  return hash_file(root / path);
}

void sort_push_items(std::vector<PushItem>& items) {
  auto key = [](const PushItem& item) {
    return std::tuple(item.kind == PushItem::Kind::Upload ? 0 : 1, path_class(item.path), std::string_view(item.path));
  };
  std::stable_sort(items.begin(), items.end(), [&](const PushItem& a, const PushItem& b) { return key(a) < key(b); });
}

std::expected<void, SyncError> push_changes(SyncEngine& engine, bool full) {
  std::lock_guard transfer(engine.transfer_mutex);
  const fs::path root = engine.vault->vault_root;
  const SyncVaultKey key = current_vault_key(engine);
  const bool has_key = static_cast<bool>(key);
  const bool moving = has_key && engine.migration_running.load(std::memory_order_acquire);

  const std::vector<Path> drained = take_changed_paths();
  Candidates candidates;
  if (full) {
    auto walked = full_candidates(engine, root);
    if (!walked) return std::unexpected(walked.error());
    candidates = std::move(*walked);
  } else {
    candidates = incremental_candidates(engine, root, drained);
  }

  auto classified = classify(engine, root, candidates, has_key);
  if (!classified) return std::unexpected(classified.error());
  Classified& c = *classified;
  if (auto refreshed = write_stamp_refreshes(engine, c.refreshes); !refreshed) return refreshed;

  if (full) {
    const size_t gone = static_cast<size_t>(std::count_if(c.items.begin(), c.items.end(), [](const PushItem& item) {
      return item.kind == PushItem::Kind::DeleteRemote;
    }));
    if (gone > kMassDeletionFloor && gone * kMassDeletionShare > std::max<size_t>(1, candidates.known.size()))
      return std::unexpected(SyncError::local(fmt::format(
          "{} files are gone from {} but still on the server; nothing was deleted. Check the folder", gone,
          root.string())));
  }

  sort_push_items(c.items);
  if (full && moving) set_migration_progress(engine, c);

  std::vector<const PushItem*> jobs;
  for (const auto& item : c.items)
    if (item.kind == PushItem::Kind::Upload) jobs.push_back(&item);
  PushResults results;
  size_t done = 0;
  auto uploaded = upload_all(engine, root, key, moving, jobs, c.items.size(), done, results);
  if (!uploaded) return std::unexpected(uploaded.error());
  if (!*uploaded) return {};
  auto deleted = delete_all(engine, c.items, has_key, done, results);
  if (!deleted) return std::unexpected(deleted.error());
  if (!*deleted) return {};

  if (has_key) {
    if (auto catalog = update_catalog_files(engine, root, key, full, moving, candidates.paths, results); !catalog)
      return catalog;
  }
  if (moving && !engine.paused.load(std::memory_order_acquire)) {
    if (full) {
      const std::vector<std::string> paths(candidates.paths.begin(), candidates.paths.end());
      if (auto finished = finish_encryption_move(engine, paths); !finished) return finished;
    } else if (results.replace_plain_done > 0) {
      wake_sync_worker(engine, true);
    }
  }

  drop_empty(results.reindex);
  if (!results.reindex.empty() && engine.steps.fetch_missing_attachments) {
    if (auto fetched = engine.steps.fetch_missing_attachments(engine, results.reindex); !fetched) return fetched;
  }
  if (engine.steps.finish_changes) return engine.steps.finish_changes(engine, results.reindex, results.meta_changed);
  return {};
}

}  // namespace orvik
