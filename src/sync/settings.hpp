// The storage panel's view of the sync settings: the answer of `sync_config_get` and the change of
// `sync_config_set`.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/secret_store.hpp"
#include "sync/config.hpp"
#include "util/json.hpp"

namespace orvik {

// The arguments of a change, as the page sends them; an absent member keeps the stored value.
struct SyncConfigRequest {
  bool force = false;
  std::string mode;
  std::optional<std::string> url;
  std::optional<std::string> token;
  std::optional<std::string> device;
  std::optional<std::string> folder;
  std::optional<std::string> cloud_url;
  std::optional<std::string> cloud_user;
  std::optional<std::string> cloud_password;
  std::optional<std::string> cloud_folder;
};

// The panel's object: the record with its defaults filled in, never a secret (only whether one is
// set). `data_dir` gives the default folder.
OrderedJson sync_config_answer(const SyncConfig& config, const Path& data_dir);

// Changes the record under the settings-file lock: the mode is checked ("mode <mode>: expected
// orvik, icloud, server, webdav, gdrive or local"); "local" keeps every connection value, another
// mode takes the members the page sends for it; a change of mode clears `osyncRequested`. The
// "server" mode's address must pass check_sync_server_url (its error is answered, nothing is
// written). Secrets
// go to `secrets` (a refusal fails with "Keychain: <error>" before the file is touched), the rest
// to config.json (0600), and then, still under the lock, `stop_engine` runs the stop sequence.
// Answers {"path": null} for "local", else {"path": <folder, or the default folder>}. Errors of the
// file write are answered unchanged; on any error the running engine is left alone.
std::expected<OrderedJson, std::string> change_sync_config(const Path& data_dir, SecretStore& secrets,
                                                           const SyncConfigRequest& request,
                                                           const std::function<void()>& stop_engine);

}  // namespace orvik
