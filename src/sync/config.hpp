// The sync settings: the `sync` object of config.json, as far as opening a vault reads it.
#pragma once

#include <filesystem>
#include <string>

namespace orvik {

using Path = std::filesystem::path;

// Every field is a text; one that is absent or not a text reads as empty.
struct SyncConfig {
  std::string mode;           // the storage mode: "server", "webdav", "gdrive", "icloud", ...
  std::string folder;         // the vault folder sync is set up for
  std::string url;            // the server's base URL
  std::string token;          // the access token, sent as a bearer token
  std::string device;         // the device name
  std::string migrated_from;  // `migratedFrom`
  std::string cloud_url;      // `cloudUrl`
  std::string cloud_user;     // `cloudUser`
  std::string cloud_password; // `cloudPassword`
};

// The `sync` object of the settings file at `config_path`. Never fails: a missing, unreadable or
// malformed file, or a `sync` that is not an object, gives the empty record. Takes no lock.
SyncConfig read_sync_config(const Path& config_path);

}  // namespace orvik
