// The open vault, shared by commands and background threads through counted references
// (std::shared_ptr); it lives as long as its last holder.
//
// Locks: each mutex guards only its own field, none covers the whole session; with_reader and
// with_writer show at a call site which connection runs under which lock. `index_lock` guards
// `index_conn`, the one connection every writer of the index uses (note rows, the metadata mirror,
// reindexing, optimize); `read_lock` guards `read_conn`, the connection readers use (counts, name
// checks, listings, searches, the attachment machinery's reads). When both are needed,
// `index_lock` is taken first and `read_lock` only tried. `rebuild_lock` is only ever tried, by the
// index rebuild. The counters and flags are atomic because the index catch-up command reads them
// from another thread while a rebuild runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/sqlite.hpp"
#include "util/thread_annotations.hpp"

namespace orvik {

struct VaultSession {
  VaultSession() = default;
  VaultSession(const VaultSession&) = delete;
  VaultSession& operator=(const VaultSession&) = delete;

  // The vault folder exactly as given to `vault_open` (no normalisation).
  std::filesystem::path vault_root;
  // <application data folder>/index-<vault id>.sqlite
  std::filesystem::path index_path;

  Mutex index_lock;
  SqliteConnection index_conn GUARDED_BY(index_lock);

  Mutex read_lock;
  SqliteConnection read_conn GUARDED_BY(read_lock);

  // Runs fn(connection) on the readers' connection under `read_lock` and answers what fn answers.
  template <typename Fn>
  decltype(auto) with_reader(Fn&& fn) EXCLUDES(read_lock) {
    MutexLock lock(read_lock);
    return std::forward<Fn>(fn)(read_conn);
  }
  // Runs fn(connection) on the writers' connection under `index_lock`.
  template <typename Fn>
  decltype(auto) with_writer(Fn&& fn) EXCLUDES(index_lock) {
    MutexLock lock(index_lock);
    return std::forward<Fn>(fn)(index_conn);
  }
  // Runs fn(writer, reader) holding both locks, `index_lock` first, for work that must keep every
  // reader out (the rebuild's swap of the index file tries the locks itself to stay responsive).
  template <typename Fn>
  decltype(auto) with_both(Fn&& fn) EXCLUDES(index_lock, read_lock) {
    MutexLock writer(index_lock);
    MutexLock reader(read_lock);
    return std::forward<Fn>(fn)(index_conn, read_conn);
  }

  std::mutex sync_db_lock;
  std::optional<std::filesystem::path> sync_db_path;  // under sync_db_lock; set when sync starts

  // The sync component's writer of the notes known only from its catalog into the index
  // (sync/catalog_rows.hpp), connected by whoever opens the session: the index rebuild calls it
  // with `sync_db_path` when that is set. Set before the session is shared, never changed after.
  std::function<std::expected<void, std::string>(VaultSession&, const std::filesystem::path& sync_db)>
      write_catalog_rows;

  std::mutex rebuild_lock;  // guards no data: held by the one running rebuild

  std::atomic<uint64_t> progress_done{0};
  std::atomic<uint64_t> progress_total{0};

  std::atomic<bool> needs_rebuild{false};
  std::atomic<bool> needs_fill{false};
  // Set only through set_rebuild_running; read freely.
  std::atomic<bool> rebuild_running{false};

  // Marks the start or end of the session's rebuild (the rebuilding thread); an end wakes every
  // wait_rebuild_end.
  void set_rebuild_running(bool running);
  // Waits until no rebuild runs or `timeout` has passed; true when none runs.
  bool wait_rebuild_end(std::chrono::milliseconds timeout);

  // The typed "records changed" notice: the record writers of the vault (notebooks, tags, saved
  // searches, favorites) call it after each write, and a tag lookup that finds the index behind
  // the files calls it too. Whoever opens the session connects the index's metadata mirror here
  // (the vault does not know the index); empty, a write is followed by nothing. Set before the
  // session is shared, never changed after.
  std::function<std::expected<void, std::string>(VaultSession&)> on_records_changed;

 private:
  std::mutex rebuild_wait_mutex_;  // orders set_rebuild_running against the waits
  std::condition_variable rebuild_end_;
};

// Runs the session's "records changed" notice; its error is the caller's error.
std::expected<void, std::string> announce_records_changed(VaultSession& session);

// The vault id that names a vault's files in the application data folder: the first 12 lower-case
// hex digits of the SHA-1 of the root as given (invalid UTF-8 replaced first), so two spellings of
// one folder give two ids.
std::string vault_id(std::string_view vault_root);

}  // namespace orvik
