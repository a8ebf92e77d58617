// Which folders are vaults: turning an empty or missing folder into a new vault and probing what a
// chosen folder holds.
//
// A folder is a vault when its `vault.json` is an object whose `format` is exactly "t4vlen-vault".
// Paths are texts as the caller gave them; nothing here normalises them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "util/json.hpp"
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;

// Answers whose key order is part of what the front end sees are OrderedJson; the program's own
// Json type sorts keys. Hand the value on as it is: converting it to Json sorts the keys again.

inline constexpr const char* kVaultFormat = "t4vlen-vault";

// The vault folders created by this process, for the sample-content seeding, which fills only a
// vault it has just made. Lives as long as the process and is never emptied. Thread-safe; the lock
// is held only inside each call (after the vault.json lock where a caller holds both).
class CreatedVaults {
 public:
  void insert(const std::string& path);
  bool contains(const std::string& path) const;
  std::set<std::string> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
};
CreatedVaults& created_vaults();

// Accepts an existing vault or makes one: a missing folder, or one holding nothing but hidden
// entries (names beginning with "."), "desktop.ini" and "Thumbs.db" (exact case), gets `vault.json`
// {created, format, version 1} and the folders notes, blobs, notebooks, tags and searches; the path
// is then added to created_vaults(). Answers the path as given.
//
// Errors: "reading <vault.json>: <error>", "parsing <vault.json>: <error>", "<vault.json>: this
// folder holds no ORVIK Archive vault", "reading <path>: <error>", "<path> is not empty and has no
// vault.json, so it is not a ORVIK Archive vault", "mkdir <path>: <error>", the texts of
// write_json_file, "mkdir: <error>". Blocking: run it on the blocking pool. Takes no lock but that of
// created_vaults; two calls on one new folder may both create it, the later vault.json winning.
std::expected<std::string, std::string> ensure_vault_dir(const std::string& path);

// What a chosen folder holds, as the storage and setup screens ask before opening it.
struct VaultProbe {
  bool exists = false;
  bool is_vault = false;
  std::optional<uint64_t> notes;   // only for a vault
  bool writable = false;           // some write bit (owner, group or others) is set on the folder
  std::optional<std::string> error;
};

// Never fails: every finding, failures included, goes into the answer. Unlike ensure_vault_dir it
// creates nothing. A leading byte-order mark in vault.json is accepted, as by every other reader.
// Blocking: run it on the blocking pool.
VaultProbe probe_vault_folder(const std::string& path);

// {"exists", "isVault", "notes", "writable", "error"} in this order.
OrderedJson vault_probe_answer(const VaultProbe& probe);

// Number of note folders: folders named by a record id (3 to 64 of a-z, 0-9, "-") inside the
// two-character shard folders of <vault>/notes. Does not look for note.json; symbolic links are not
// followed; unreadable folders count 0. Spreads the shards over the data-parallel pool.
uint64_t count_vault_notes(const Path& vault);

}  // namespace orvik
