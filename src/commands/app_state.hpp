// The program's main managed state: what every command handler receives as `state`.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/secret_store.hpp"

namespace orvik {

using Path = std::filesystem::path;

struct VaultSession;  // the open vault (vault/session.hpp)
struct SyncEngine;    // the running sync engine

// One per process, created by the setup hook and kept in the shell's state store; command handlers
// receive it as `state`. The two mutexes are independent; when both are needed, sync_mutex is
// taken first. Hold a mutex only to read or replace its pointer, never while using the object.
struct AppState {
  // Without a store of its own the state keeps secrets in memory only (tests, the command runner);
  // the desktop program hands it the system's keyring.
  AppState(Path data_dir, Path cache_dir, std::shared_ptr<SecretStore> secrets = nullptr)
      : data_dir(std::move(data_dir)),
        cache_dir(std::move(cache_dir)),
        secrets(secrets ? std::move(secrets) : std::make_shared<MemorySecretStore>()) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const Path data_dir;   // the application data folder
  const Path cache_dir;  // the caches folder (computed, not created)

  // The process's secret store (sync token, cloud password, device vault keys, AI keys).
  const std::shared_ptr<SecretStore> secrets;

  // The open vault; empty until a vault is opened, replaced by each later open.
  std::mutex vault_mutex;
  std::shared_ptr<VaultSession> vault;

  // The engine slot: the running sync engine; empty while sync with a server is off.
  std::mutex sync_mutex;
  std::shared_ptr<SyncEngine> sync;
};

// The open vault of `state`, or "no vault is open". Holds the state's vault mutex only while it
// takes the reference; the handle stays valid after a later open replaces the session.
std::expected<std::shared_ptr<VaultSession>, std::string> current_vault(AppState& state);

}  // namespace orvik
