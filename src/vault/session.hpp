// The open vault, shared by commands and background threads through counted references
// (std::shared_ptr); it lives as long as its last holder.
//
// Locks: each mutex guards only its own field, none covers the whole session. The connections and
// their locks are private: with_reader, with_writer and with_both are the ways in, so a call site
// shows which connection runs under which lock. `index_lock` guards `index_conn`, the one connection every writer of the index uses (note rows, the metadata mirror,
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
#include <type_traits>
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

  // Installs the two connections on the index file: the writers' and the readers'. Called before
  // the session is shared; later replacements go through with_both.
  void set_connections(SqliteConnection writer, SqliteConnection reader) EXCLUDES(index_lock_, read_lock_);

  // Runs fn on the readers' connection under `read_lock` and answers what fn answers. fn takes the
  // connection, or the connection and the held lock (std::unique_lock<Mutex>&), which a body that
  // reads files meanwhile may give up and take back; it owns the lock again when it returns.
  template <typename Fn>
  decltype(auto) with_reader(Fn&& fn) EXCLUDES(read_lock_) {
    std::unique_lock<Mutex> lock(read_lock_);
    if constexpr (std::is_invocable_v<Fn, SqliteConnection&, std::unique_lock<Mutex>&>) {
      return std::forward<Fn>(fn)(reader_unchecked(), lock);
    } else {
      return std::forward<Fn>(fn)(reader_unchecked());
    }
  }
  // Runs fn on the readers' connection when `read_lock` is free at once; true when fn ran.
  bool try_with_reader(const std::function<void(SqliteConnection&)>& fn) EXCLUDES(read_lock_);

  // Runs fn(connection) on the writers' connection under `index_lock` and answers what fn answers.
  template <typename Fn>
  decltype(auto) with_writer(Fn&& fn) EXCLUDES(index_lock_) {
    MutexLock lock(index_lock_);
    return std::forward<Fn>(fn)(index_conn_);
  }

  // Both connections, for a body that must keep every reader out (the rebuild's swap of the index
  // file). The body may replace either connection; `release_reader` lets readers back in before
  // the body ends, after which `reader` must not be used.
  class BothHeld {
   public:
    SqliteConnection& writer;
    SqliteConnection& reader;
    void release_reader() { read_.unlock(); }

   private:
    friend struct VaultSession;
    BothHeld(SqliteConnection& writer, SqliteConnection& reader, std::unique_lock<Mutex>& read)
        : writer(writer), reader(reader), read_(read) {}
    std::unique_lock<Mutex>& read_;
  };
  // Runs fn(BothHeld&) holding `index_lock` and `read_lock`. The index lock is taken first and the
  // read lock only tried, both given up and retried after 5 ms while a reader holds it, so that a
  // reader waiting for the index lock gets it back.
  template <typename Fn>
  decltype(auto) with_both(Fn&& fn) EXCLUDES(index_lock_, read_lock_) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<Mutex> index(index_lock_, std::defer_lock);
    std::unique_lock<Mutex> read(read_lock_, std::defer_lock);
    lock_both(index, read);
    BothHeld held(index_conn_, read_conn_, read);
    return std::forward<Fn>(fn)(held);
  }

  // The rebuild's claim: owns the rebuild lock when no other rebuild of this session holds it.
  // Never waits.
  std::unique_lock<std::mutex> try_claim_rebuild() { return std::unique_lock<std::mutex>(rebuild_lock_, std::try_to_lock); }

  // The sync database while sync runs for this vault (set when sync starts, cleared when it stops).
  std::optional<std::filesystem::path> sync_db() const EXCLUDES(sync_db_lock_);
  void set_sync_db(std::optional<std::filesystem::path> path) EXCLUDES(sync_db_lock_);

  // The sync component's writer of the notes known only from its catalog into the index
  // (sync/catalog_rows.hpp), connected by whoever opens the session: the index rebuild calls it
  // with the sync database when sync runs. Set before the session is shared, never changed after.
  std::function<std::expected<void, std::string>(VaultSession&, const std::filesystem::path& sync_db)>
      write_catalog_rows;

  // For tests only: the connections without their locks (a fixture that sets up an index before
  // any other thread sees the session), and holds of the locks for test code that checks rows
  // while background threads run.
  SqliteConnection& writer_for_testing() NO_THREAD_SAFETY_ANALYSIS { return index_conn_; }
  SqliteConnection& reader_for_testing() NO_THREAD_SAFETY_ANALYSIS { return read_conn_; }
  std::unique_lock<Mutex> lock_writer_for_testing() { return std::unique_lock<Mutex>(index_lock_); }
  std::unique_lock<Mutex> lock_reader_for_testing() { return std::unique_lock<Mutex>(read_lock_); }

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
  static void lock_both(std::unique_lock<Mutex>& index, std::unique_lock<Mutex>& read);
  SqliteConnection& reader_unchecked() NO_THREAD_SAFETY_ANALYSIS { return read_conn_; }

  Mutex index_lock_;
  SqliteConnection index_conn_ GUARDED_BY(index_lock_);

  Mutex read_lock_;
  SqliteConnection read_conn_ GUARDED_BY(read_lock_);

  mutable Mutex sync_db_lock_;
  std::optional<std::filesystem::path> sync_db_path_ GUARDED_BY(sync_db_lock_);

  std::mutex rebuild_lock_;  // guards no data: held by the one running rebuild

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
