// The open vault, shared by commands and background threads through counted references
// (std::shared_ptr); it lives as long as its last holder.
//
// Locks: each mutex guards only its own field, none covers the whole session. `index_lock` guards
// `index_conn`, the one connection every writer of the index uses (note rows, the metadata mirror,
// reindexing, optimize); `read_lock` guards `read_conn`, the connection readers use (counts, name
// checks, listings, searches, the attachment machinery's reads). When both are needed,
// `index_lock` is taken first and `read_lock` only tried. `rebuild_lock` is only ever tried, by the
// index rebuild. The counters and flags are atomic because the index catch-up command reads them
// from another thread while a rebuild runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "index/sqlite.hpp"

namespace orvik {

struct AppState;

struct VaultSession {
  VaultSession() = default;
  VaultSession(const VaultSession&) = delete;
  VaultSession& operator=(const VaultSession&) = delete;

  // The vault folder exactly as given to `vault_open` (no normalisation).
  std::filesystem::path vault_root;
  // <application data folder>/index-<vault id>.sqlite
  std::filesystem::path index_path;

  std::mutex index_lock;
  SqliteConnection index_conn;  // under index_lock

  std::mutex read_lock;
  SqliteConnection read_conn;  // under read_lock

  std::mutex sync_db_lock;
  std::optional<std::filesystem::path> sync_db_path;  // under sync_db_lock; set when sync starts

  std::mutex rebuild_lock;  // guards no data: held by the one running rebuild

  std::atomic<uint64_t> progress_done{0};
  std::atomic<uint64_t> progress_total{0};

  std::atomic<bool> needs_rebuild{false};
  std::atomic<bool> needs_fill{false};
  std::atomic<bool> rebuild_running{false};
};

// The open vault of `state`, or "no vault is open". Holds the state's vault mutex only while it
// takes the reference; the handle stays valid after a later open replaces the session.
std::expected<std::shared_ptr<VaultSession>, std::string> current_vault(AppState& state);

// The vault id that names a vault's files in the application data folder: the first 12 lower-case
// hex digits of the SHA-1 of the root as given (invalid UTF-8 replaced first), so two spellings of
// one folder give two ids.
std::string vault_id(std::string_view vault_root);

}  // namespace orvik
