/*
 * Turns a stored sync record into the panel's object and applies a requested change to that
 * record. A change runs in a fixed order under the settings-file lock: read the record, merge the
 * request's members, check the address and the rendering, move secrets to the secret store, write
 * the file, stop the engine. The secret steps and the file step both work from the one merged
 * record. Every error return comes before the stop.
 */
#include "sync/settings.hpp"

#include <algorithm>
#include <array>

#include "config/config_file.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

constexpr std::array<std::string_view, 5> kSyncedModes = {"orvik", "icloud", "server", "webdav", "gdrive"};

// Which secrets the file's "sync" object still holds (written there by an older version).
struct SecretsInFile {
  bool token = false;
  bool cloud_password = false;
};

// Tests for the key, not its value: an empty or null "token" still counts as held. A file that
// cannot be read, is no object or has no "sync" object gives false for both.
SecretsInFile secrets_in_file(const Path& config_path) {
  auto file = read_json_file(config_path);
  if (!file || !file->is_object()) return {};
  auto sync = file->find("sync");
  if (sync == file->end() || !sync->is_object()) return {};
  return {sync->contains("token"), sync->contains("cloudPassword")};
}

// An empty secret is no item at all.
std::expected<void, std::string> keep_secret(SecretStore& secrets, const SecretItem& item, const std::string& value) {
  if (value.empty()) {
    if (auto removed = secrets.remove(item); !removed) return std::unexpected("Keychain: " + removed.error());
    return {};
  }
  if (auto set = secrets.set(item, value); !set) return std::unexpected("Keychain: " + set.error());
  return {};
}

// An absent member keeps the stored field, but a present empty string overwrites it. A request
// with token "" in "server" mode therefore empties c.token, and keep_secret then removes the item
// from the store.
void take(const std::optional<std::string>& given, std::string& field) {
  if (given) field = *given;
}

// The members the page sends for each mode it can switch to.
void apply_mode_members(SyncConfig& c, const SyncConfigRequest& r) {
  // A member that does not belong to the mode is ignored even when sent: "orvik" takes the folder
  // and leaves a sent device or token aside.
  if (r.mode == "server") {
    take(r.url, c.url);
    take(r.token, c.token);
    take(r.device, c.device);
    take(r.folder, c.folder);
  } else if (r.mode == "webdav") {
    take(r.cloud_url, c.cloud_url);
    take(r.cloud_user, c.cloud_user);
    take(r.cloud_password, c.cloud_password);
    take(r.cloud_folder, c.cloud_folder);
    take(r.device, c.device);
    take(r.folder, c.folder);
  } else if (r.mode == "gdrive" || r.mode == "icloud") {
    take(r.device, c.device);
    take(r.folder, c.folder);
  } else if (r.mode == "orvik") {
    take(r.folder, c.folder);
  }
}

}  // namespace

OrderedJson sync_config_answer(const SyncConfig& c, const Path& data_dir) {
  const std::string default_folder = default_sync_folder(data_dir).string();
  OrderedJson out = OrderedJson::object();
  out["mode"] = c.mode.empty() ? "local" : c.mode;
  out["cloudUnavailable"] = false;
  out["url"] = c.url;
  out["device"] = c.device.empty() ? "mac" : c.device;
  out["folder"] = c.folder.empty() ? default_folder : c.folder;
  out["hasToken"] = !trim_unicode_space(c.token).empty();
  out["cloudUrl"] = c.cloud_url;
  out["cloudUser"] = c.cloud_user;
  out["cloudFolder"] = c.cloud_folder.empty() ? "ORVIK Archive" : c.cloud_folder;
  out["hasCloudPassword"] = !c.cloud_password.empty();
  out["removedCloud"] = c.removed;
  out["osyncRequested"] = c.osync_requested;
  out["osyncTitles"] = c.osync_titles.value_or(false);
  out["gdriveReady"] = false;
  out["icloudReady"] = false;
  out["osyncReady"] = false;
  out["defaultFolder"] = default_folder;
  out["folderFixed"] = false;
  out["defaultMode"] = "full";
  return out;
}

std::expected<OrderedJson, std::string> change_sync_config(const Path& data_dir, SecretStore& secrets,
                                                           const SyncConfigRequest& request,
                                                           const std::function<void()>& stop_engine) {
  const Path config_path = config_file_path(data_dir);
  std::unique_lock held(config_lock());

  SyncConfig config = read_sync_config(config_path, secrets);
  // Must run before config.mode is overwritten below, or the two modes would compare equal.
  if (request.mode != config.mode) config.osync_requested = false;

  const bool local = request.mode == "local";
  if (!local && std::find(kSyncedModes.begin(), kSyncedModes.end(), request.mode) == kSyncedModes.end())
    return std::unexpected("mode " + request.mode + ": expected orvik, icloud, server, webdav, gdrive or local");
  // A cloud mode no longer offered leaves no password behind, wherever the old version kept it.
  const bool drops_removed_cloud = !config.removed.empty();
  config.mode = request.mode;
  config.removed.clear();
  if (!local) apply_mode_members(config, request);
  // The token and the notes never go to another computer in the clear.
  if (config.mode == "server") {
    if (auto checked = check_sync_server_url(config.url); !checked) return std::unexpected(checked.error());
  }

  // The rendered text is thrown away; this step brings up an error while neither the secret store
  // nor the file has been touched.
  Json sync = sync_config_file_json(config);
  if (auto rendered = render_pretty_json(sync); !rendered) return std::unexpected("sync config: " + rendered.error());

  // Secrets reach the store before the file loses them, so a refusal loses nothing.
  const SecretsInFile in_file = secrets_in_file(config_path);
  // A token still in the file is moved even when the new mode does not use it. Switching to
  // "local" with one there stores config.token as read above, because the write below replaces the
  // whole "sync" object.
  if (in_file.token || (request.token && request.mode == "server")) {
    if (auto kept = keep_secret(secrets, sync_token_item(), config.token); !kept) return std::unexpected(kept.error());
  }
  // After a removed cloud mode this runs without a password in the request too, so the store ends
  // up matching config.cloud_password; an empty one removes the item.
  if (in_file.cloud_password || drops_removed_cloud || (request.cloud_password && request.mode == "webdav")) {
    if (auto kept = keep_secret(secrets, sync_cloud_password_item(), config.cloud_password); !kept)
      return std::unexpected(kept.error());
  }

  auto written = update_config_locked(data_dir, [&sync](Json& root) { root["sync"] = sync; }, held);
  if (!written) return std::unexpected(written.error());

  // Reached only once the file is written, so an engine started afterwards can read the new
  // record.
  stop_engine();

  OrderedJson answer = OrderedJson::object();
  if (local) answer["path"] = nullptr;
  else answer["path"] = config.folder.empty() ? default_sync_folder(data_dir).string() : config.folder;
  return answer;
}

}  // namespace orvik
