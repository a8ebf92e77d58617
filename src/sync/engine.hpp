// The sync engine of an open vault: its creation, its status record and how the rest of the
// program wakes and stops it.
//
// The engine's protocol work (the cycles of `sync_worker_loop`, the long poll of
// `wait_for_server_changes`) belongs to the sync worker; until it lands the worker only drains the
// changed-path journal whenever it is woken (so the journal does not grow while nobody pushes), and
// the long-poll thread ends at once.
//
// Locks, in the order they may be taken: the engine's wake mutex, its status mutex, its database
// mutex, the journal's wake slot, the session's sync-database path lock, the list of stopped
// engines. Each guards only its own fields. Thread-safe.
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

#include "index/sqlite.hpp"
#include "sync/client.hpp"
#include "sync/config.hpp"
#include "sync/vault_key.hpp"
#include "util/json.hpp"

namespace orvik {

struct VaultSession;
class AppHandle;

// Progress of moving a server to encryption.
struct SyncMigrationProgress {
  int64_t files = 0;
  int64_t files_done = 0;
  int64_t bytes = 0;
  int64_t bytes_done = 0;
  std::optional<int64_t> eta_sec;
  bool paused = false;
  bool done = false;
};

// Progress of the current transfer step.
struct SyncStage {
  std::string name;
  int64_t done = 0;
  int64_t total = 0;
};

// What the front end is told about the engine (the `SyncStatus` object).
struct SyncStatusRecord {
  std::string state = "starting";
  int64_t pending = 0;
  std::optional<int64_t> last_sync;  // epoch ms of the last "idle"
  std::optional<std::string> error;
  int64_t seq = 0;
  std::vector<std::string> rejected;  // "<path>: <reason>"
  int64_t conflicts = 0;
  bool encrypted = false;
  bool locked = false;
  std::optional<SyncMigrationProgress> migration;
  std::optional<SyncStage> stage;
  int64_t stuck = 0;
};

// The `SyncStatus` object, keys in this order: state, pending, lastSync, error, seq, rejected,
// conflicts, encrypted, locked, migration, stage, stuck, toOsync, toOsyncSpace, toOsyncHeld (the
// last three always null: no vault here moves to the managed sync service).
OrderedJson sync_status_json(const SyncStatusRecord& status);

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
  std::atomic<bool> migration_running{false};  // kv `migrate` is "running"
  std::atomic<bool> paused{false};             // kv `paused` is "1": the move to encryption is held

  std::string device_label;  // names this device in conflict copies
  size_t worker_count = 16;  // threads of the transfers (64 in webdav mode)
  bool icloud = false;
  std::shared_ptr<VaultKeyStore> key_store;
  Path keyfile_copy_path;  // the engine's copy of the server's key file

  std::atomic<bool> stop{false};  // written under wake_mutex (release), read with acquire

  std::mutex wake_mutex;
  std::condition_variable wake_cv;
  bool woken = false;           // under wake_mutex
  bool full_requested = false;  // under wake_mutex: the next cycle runs as a full one

  std::mutex status_mutex;
  SyncStatusRecord status;  // under status_mutex

  std::mutex emission_mutex;
  std::chrono::steady_clock::time_point last_emission;  // under emission_mutex
};

// A copy of the status record, taken under the status mutex.
SyncStatusRecord status_snapshot(SyncEngine& engine);

// The label of `device`: its ASCII letters, digits and "_", at most 32; "mac" when none remain.
std::string sync_device_label(std::string_view device);

// Creates the engine for an opened vault (its threads are started by the caller): opens
// <data_dir>/sync-<vault id>.sqlite, throws the recorded state away when it belongs to another
// server identity (error "reset: <error>"), reads `cursor`, `migrate` and `paused`, records the
// database path in the session, and sets up the client, device label, transfer width, key file
// copy path and the status "starting". Errors: those of open_sync_db and sync_kv_set, "reset: ...".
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

// Body of the thread "sync-worker"; returns once the engine is stopped.
void sync_worker_loop(std::shared_ptr<SyncEngine> engine);
// Body of the thread "sync-wait" (the server's long poll).
void wait_for_server_changes(std::shared_ptr<SyncEngine> engine);

}  // namespace orvik
