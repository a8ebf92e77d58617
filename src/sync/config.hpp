// The sync settings: the `sync` object of config.json, with its two secrets kept in the secret store.
//
// `token` and `cloudPassword` are never written to the settings file. They live in the secret
// store under service "biz.orvik.archive.sync", accounts "token" and "cloudPassword"; a value still
// found in the file (written by an older version) is taken as it is, and the next write moves it
// into the store and leaves it out of the file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_store.hpp"
#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;

// Every text member defaults to the empty text.
struct SyncConfig {
  std::string mode;            // "local" (also when empty), "orvik", "icloud", "server", "webdav", "gdrive"
  std::string url;             // the sync server's base URL
  std::string token;           // secret: the bearer token
  std::string device;          // device label source
  std::string folder;          // the vault folder these settings belong to
  std::string cloud_url;       // `cloudUrl`
  std::string cloud_user;      // `cloudUser`
  std::string cloud_password;  // `cloudPassword`, secret
  std::string cloud_folder;    // `cloudFolder`
  std::string removed;         // a cloud mode no longer offered, set by the reader
  std::string migrated_from;   // `migratedFrom`, kept unchanged
  bool osync_requested = false;
  std::optional<bool> osync_titles;  // null when unset
};

// The secret store items of the two secrets.
SecretItem sync_token_item();
SecretItem sync_cloud_password_item();

// Decodes a `sync` value. Nothing when it is not an object or when a known member has the wrong
// type (a number or null where text is expected, a non-Boolean `osyncRequested`, anything but a
// Boolean or null `osyncTitles`). Unknown members are ignored. The removed cloud modes "yandex",
// "pcloud" and "dropbox" read as "local" with `removed` set and the cloud members emptied.
std::optional<SyncConfig> parse_sync_config(const Json& sync);

// The record of the settings file at `config_path`. Never fails: a missing, unreadable or malformed
// file, or a `sync` that parse_sync_config refuses, gives the all-default record. A secret the file
// does not hold is read from `secrets`; a store that fails reads as empty. Takes no lock; a caller
// about to rewrite the record holds the settings-file lock around it.
SyncConfig read_sync_config(const Path& config_path, const SecretStore& secrets);

// The `sync` object as written to the file: every member except the two secrets, `osyncTitles`
// null when unset.
Json sync_config_file_json(const SyncConfig& config);

// Documents/ORVIK Archive in the folder named by HOME; `vault-cache` in the application data folder
// when HOME is not set. Never fails.
Path default_sync_folder(const Path& data_dir);

// Whether the bearer token and the notes may travel to the server address `url` (trimmed of white
// space first): an https:// address always (its certificate is verified by the client), a plain
// http:// one only when its host is this computer (localhost, 127.0.0.0/8, ::1). The empty address
// (not set yet) passes. Any other address fails "server address <url>: plain http is only allowed
// to this computer (localhost, 127.0.0.0/8, ::1); use an https:// address". Scheme and host are
// compared without regard to case.
std::expected<void, std::string> check_sync_server_url(std::string_view url);

// `migratedFrom` when not empty, else `url` trimmed of white space and of every trailing "/": the
// server a vault's recorded sync state and device key belong to.
std::string sync_server_identity(const SyncConfig& config);

}  // namespace orvik
