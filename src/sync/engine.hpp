// The sync engine of an open vault: its state, its creation, and how the rest of the program wakes
// and stops it. The threads that run it are in sync/worker.hpp; its status in sync/status.hpp.
//
// Locks, in the order they may be taken: the engine's wake mutex (alone: never held across a
// cycle); the cycle lock (a whole cycle), the transfer lock (a push, a batch of note downloads);
// then, one at a time and for a few statements, the counters mutex, or the status mutex followed by
// the rejected-map, migration, stage, database and emission mutexes; the journal's wake slot, the
// session's sync-database path lock, the list of stopped engines. The key lock is never held while
// the database mutex is taken. Each guards only its own fields. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <functional>
#include <map>
#include <shared_mutex>

#include "sync/client.hpp"
#include "sync/clock.hpp"
#include "sync/config.hpp"
#include "sync/status.hpp"
#include "sync/transfer_pool.hpp"
#include "sync/vault_key.hpp"
#include "util/json.hpp"
#include "util/secure_buffer.hpp"
#include "util/sqlite.hpp"

namespace orvik {

struct VaultSession;
class AppHandle;
struct SyncEngine;
struct SyncIntegration;

// The transfer steps a cycle runs. Each may be replaced (tests script them). The defaults are the
// program's own: sync/push.hpp, sync/pull.hpp, sync/upload.hpp, sync/fetch.hpp, sync/finish.hpp.
struct SyncSteps {
  // The push of pending local changes; `full` compares every local file.
  std::function<std::expected<void, SyncError>(SyncEngine&, bool full)> push;
  // The pull of the server's journal.
  std::function<std::expected<void, SyncError>(SyncEngine&)> pull;
  // Uploads the vault file `local_path` as `server_path` with `base` (nothing: a new file).
  std::function<std::expected<void, SyncError>(SyncEngine&, const std::string& local_path,
                                               const std::string& server_path, const std::optional<std::string>& base)>
      upload_file;
  // Downloads the notes of the given ids (the caller holds the transfer lock).
  std::function<std::expected<void, SyncError>(SyncEngine&, const std::vector<std::string>& ids)> download_notes;
  // After a transfer changed local files: fetches the attachments the given notes refer to and the
  // vault lacks, then brings the index, the sealing of locked notebooks and the pages in line with
  // those notes and, with `meta_changed`, with changed record files. The defaults here do nothing;
  // default_sync_steps gives the program's.
  std::function<std::expected<void, SyncError>(SyncEngine&, const std::vector<std::string>& note_ids)>
      fetch_missing_attachments = [](SyncEngine&, const std::vector<std::string>&) -> std::expected<void, SyncError> {
    return {};
  };
  std::function<std::expected<void, SyncError>(SyncEngine&, const std::vector<std::string>& note_ids,
                                               bool meta_changed)>
      finish_changes = [](SyncEngine&, const std::vector<std::string>&, bool) -> std::expected<void, SyncError> {
    return {};
  };
};
SyncSteps default_sync_steps();

// How far one pull follows the server's pages. Far above what a vault of a million notes needs;
// a server whose pages never end meets them, and the pull ends with an error instead of running
// for ever (and, for the catalog, keeping every row id it was sent).
struct SyncPullBounds {
  int64_t journal_pages = 50'000;
  int64_t journal_changes = 50'000'000;
  int64_t catalog_pages = 50'000;
  int64_t catalog_rows = 4'000'000;
};

// A file the server or the local checks refused, with the stamp it had then: it is not offered again
// until its stamp changes.
struct RejectedFile {
  int64_t mtime = 0;
  int64_t size = 0;
  std::string reason;
};

// The engine's current vault key: 32 bytes, wiped when the last holder lets go.
using SyncVaultKey = std::shared_ptr<const SecureBytes>;

struct SyncEngine {
  SyncEngine() = default;
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // The session the engine syncs; an engine belongs to exactly one.
  std::shared_ptr<VaultSession> vault;
  // Where the front end hears from the engine; the shell's application outlives every engine.
  AppHandle* app = nullptr;

  // The server: base URL (trimmed, no trailing "/"), "Bearer <trimmed token>", time limits.
  std::unique_ptr<SyncClient> client;

  std::mutex db_mutex;
  SqliteConnection db;  // under db_mutex

  std::atomic<int64_t> cursor{0};             // position in the server's journal
  std::atomic<bool> migration_running{false};  // the move to encryption runs (kv `migrate` is "running")
  std::atomic<bool> paused{false};             // the user holds that move (kv `paused` is "1")
  std::atomic<bool> retry_modes{false};        // a note was missing in the cloud: modes pass at the next period
  std::atomic<bool> resend{false};             // the pull queued files the server lacks again
  std::atomic<bool> journal_reread{false};     // the pull reads the journal again after a restart
  std::atomic<bool> key_reset{false};          // the tables were reset for a new key; stops a catalog pass
  std::atomic<bool> pull_cut{false};           // this cycle's pull ended at a bound of SyncPullBounds
  std::atomic<bool> move_to_managed{false};    // never set here (no managed sync service)
  std::atomic<bool> retry_out_of_space{false};

  // Catalog rows of notes whose files the running pull brings, written at its end for those that
  // did not come (sync/pull.cpp); only the pulling thread touches them.
  std::vector<std::string> catalog_rows_owed;

  std::string device_label;  // names this device in conflict copies
  size_t worker_count = 16;  // threads of the transfers (64 in webdav mode)
  // Those threads, kept across pushes and journal pages; joined when the engine goes.
  std::shared_ptr<TransferPool> transfer_pool = std::make_shared<TransferPool>();
  bool icloud = false;
  std::shared_ptr<VaultKeyStore> key_store;  // the device's key source; may be null (no key)
  Path keyfile_copy_path;  // the engine's copy of the server's key file

  // Set before the threads start; not changed afterwards.
  std::shared_ptr<const SyncClock> clock = std::make_shared<SystemSyncClock>();
  SyncSteps steps = default_sync_steps();
  SyncPullBounds pull_bounds;
  // Sends an event to every window (the process's event slot unless a test puts another here).
  std::function<void(std::string name, OrderedJson payload)> emit;
  // The layers above sync that a finish brings in line (sync/finish.hpp); none: index, seals and
  // purges are left alone.
  std::shared_ptr<const SyncIntegration> integration;

  std::atomic<bool> stop{false};  // written under wake_mutex (release), read with acquire

  std::mutex wake_mutex;
  std::condition_variable wake_cv;
  bool woken = false;            // under wake_mutex
  bool full_requested = false;   // under wake_mutex: the next cycle runs as a full one
  bool modes_requested = false;  // under wake_mutex: the next cycle runs the modes pass

  std::mutex cycle_mutex;     // held for a whole cycle
  std::mutex transfer_mutex;  // held by the push and around each batch of note downloads

  std::atomic<uint32_t> backoff{0};  // seconds; 0 after a good cycle

  std::mutex counters_mutex;
  SyncCounters counters;  // under counters_mutex; reset at the start of every cycle

  std::mutex status_mutex;
  SyncStatusRecord status;  // under status_mutex

  std::mutex stage_mutex;
  std::optional<SyncStage> stage;  // under stage_mutex

  std::mutex migration_mutex;
  std::optional<SyncMigrationProgress> migration;  // under migration_mutex

  // Taken after migration_mutex when both are needed.
  std::mutex migration_start_mutex;
  std::optional<int64_t> migration_start_ms;  // on the engine's steady clock, under migration_start_mutex
  int64_t migration_start_bytes_done = 0;     // under migration_start_mutex

  std::mutex rejected_mutex;
  std::map<std::string, RejectedFile> rejected;  // by vault-relative path, under rejected_mutex

  std::mutex emission_mutex;
  std::optional<int64_t> last_emission_ms;  // under emission_mutex, on the engine's steady clock

  std::shared_mutex key_mutex;
  SyncVaultKey vault_key;  // under key_mutex
};

// Whether the worker was asked to stop (it checks between files and between chunks).
inline bool stop_requested(const SyncEngine& engine) { return engine.stop.load(std::memory_order_acquire); }

// The engine's current vault key (a shared holder; the lock is let go at once), or nothing.
SyncVaultKey current_vault_key(SyncEngine& engine);

// The label of `device`: its ASCII letters, digits and "_", at most 32; "mac" when none remain.
std::string sync_device_label(std::string_view device);

// Creates the engine for an opened vault (its threads are started by the caller): opens
// <data_dir>/sync-<vault id>.sqlite, throws the recorded state away when it belongs to another
// server identity (error "reset: <error>"), reads `cursor`, `migrate` and `paused`, records the
// database path in the session, and sets up the client, device label, transfer width, key file
// copy path and the status "starting". Errors: that of check_sync_server_url for the settings'
// address (nothing is opened), those of open_sync_db and sync_kv_set, "reset: ...".
std::expected<std::shared_ptr<SyncEngine>, std::string> new_sync_engine(std::shared_ptr<VaultSession> vault,
                                                                      const Path& data_dir,
                                                                      const SyncConfig& settings,
                                                                      std::shared_ptr<VaultKeyStore> key_store,
                                                                      AppHandle& app);

// Fills the changed-path journal's wake slot with a callable that holds only a weak reference to
// `engine` and wakes its worker (not as a full cycle) while it exists; nullptr empties the slot
// and discards the pending paths.
void set_current_sync(const std::shared_ptr<SyncEngine>& engine);

// In this order: sets the stop flag under the wake mutex, empties the wake slot (discarding the
// journal's pending paths), clears the session's sync-database path, wakes the engine's threads so
// they end. Returns without waiting for them.
void stop_sync(SyncEngine& engine);

// Keeps a weak reference to an engine in the process-wide list of stopped engines, dropping first
// the entries whose engine is gone.
void register_sync_engine(const std::shared_ptr<SyncEngine>& engine);
// The live engines of that list.
size_t registered_sync_engine_count();

// The stop sequence over an engine slot whose mutex the caller holds: takes the engine out (the
// slot becomes empty), stops it, registers it and drops the handle. Nothing for an empty slot.
void stop_engine_in_slot(std::shared_ptr<SyncEngine>& slot);

// Under the wake mutex: sets `woken`, ORs `full` into the full-cycle request, wakes the worker.
void wake_sync_worker(SyncEngine& engine, bool full);

}  // namespace orvik
