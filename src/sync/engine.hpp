// The sync engine as the vault open starts, keeps and stops it.
//
// The engine's protocol work belongs to the sync component, which replaces `new_sync_engine`,
// `sync_worker_loop` and `wait_for_server_changes`. Until then an engine talks to no server: its
// worker only drains the changed-path journal whenever it is woken (so the journal does not grow
// while nobody pushes), and its long-poll thread ends at once.
//
// Locks: the engine's wake mutex guards only its wake flag. `set_current_sync` takes the journal's
// wake-slot mutex; the wake callable runs with no lock held. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "sync/config.hpp"
#include "sync/vault_key.hpp"

namespace orvik {

struct VaultSession;
class AppHandle;

struct SyncEngine {
  SyncEngine() = default;
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // The session the engine syncs; an engine belongs to exactly one.
  std::shared_ptr<VaultSession> vault;
  std::shared_ptr<VaultKeyStore> key_store;

  std::atomic<bool> stop{false};

  std::mutex wake_mutex;
  std::condition_variable wake_cv;
  bool wake = false;  // under wake_mutex
};

// Creates the engine for an opened vault; its threads are started by the caller.
std::expected<std::shared_ptr<SyncEngine>, std::string> new_sync_engine(std::shared_ptr<VaultSession> vault,
                                                                      const Path& data_dir,
                                                                      const SyncConfig& settings,
                                                                      std::shared_ptr<VaultKeyStore> key_store,
                                                                      AppHandle& app);

// Fills the changed-path journal's wake slot with a callable that holds only a weak reference to
// `engine` and wakes its worker while it exists; nullptr empties the slot and discards the
// pending paths.
void set_current_sync(const std::shared_ptr<SyncEngine>& engine);

// Sets the engine's stop flag, empties the wake slot and wakes its threads so that they end.
void stop_sync(SyncEngine& engine);

// Keeps a weak reference to an engine in the process-wide list (stopped engines finishing their
// threads), dropping entries whose engine is gone.
void register_sync_engine(const std::shared_ptr<SyncEngine>& engine);
// The live engines of that list.
size_t registered_sync_engine_count();

// Under the engine's wake mutex sets its wake flag and wakes whoever waits for it.
void wake_sync_worker(SyncEngine& engine);

// Body of the thread "sync-worker"; returns once the engine is stopped.
void sync_worker_loop(std::shared_ptr<SyncEngine> engine);
// Body of the thread "sync-wait" (the server's long poll).
void wait_for_server_changes(std::shared_ptr<SyncEngine> engine);

}  // namespace orvik
