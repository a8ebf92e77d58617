// The program's main managed state and the per-user folders it lives in.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The capture hot-keys that start-up registered, kept in the state store beside the capture
// state: the global-shortcut handler matches presses against `registered`, and `errors` holds,
// by setting key (`hotkey`, `areaHotkey`), why a hot-key could not be registered.
struct CaptureHotkeys {
  std::mutex registered_mutex;
  std::vector<std::pair<std::string, std::string>> registered;  // (shortcut id, shortcut text)

  std::mutex errors_mutex;
  std::map<std::string, std::string> errors;
};

// What the per-user folders are computed from.
struct FolderInputs {
  std::optional<std::string> home;            // nothing when the home folder cannot be determined
  std::optional<std::string> xdg_data_home;   // as set in the environment (empty counts as unset)
  std::optional<std::string> xdg_cache_home;
  Path temp_dir;
};

// The inputs of this process: HOME when set and not empty, else the home folder of the user
// database entry; the XDG variables; the system's temporary folder.
FolderInputs current_folder_inputs();

struct AppFolders {
  // ${XDG_DATA_HOME:-$HOME/.local/share}/<identifier>; an error when neither can be had.
  std::expected<Path, std::string> data_dir;
  // ${XDG_CACHE_HOME:-$HOME/.cache}/<identifier>, else "orvik-archive" in the temporary folder.
  Path cache_dir;
};

// Computes both folders; creates nothing. As the XDG rules say, a relative XDG_* value is ignored.
AppFolders app_folders(std::string_view identifier, const FolderInputs& inputs);

}  // namespace orvik
