#include "sync/config.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "vault/unicode_text.hpp"

namespace orvik {
namespace {

constexpr const char* kSecretService = "biz.orvik.archive.sync";
constexpr std::array<std::string_view, 3> kRemovedModes = {"yandex", "pcloud", "dropbox"};

// Reads a text member into `out`; false when present with another type.
bool take_text(const Json& sync, const char* key, std::string& out) {
  auto it = sync.find(key);
  if (it == sync.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The store's value of one secret; a missing item and a failing store both give the empty text.
std::string stored_secret(const SecretStore& secrets, const SecretItem& item) {
  auto got = secrets.get(item);
  if (!got || !*got) return {};
  return std::string((*got)->view());
}

}  // namespace

SecretItem sync_token_item() { return {kSecretService, "token", false}; }
SecretItem sync_cloud_password_item() { return {kSecretService, "cloudPassword", false}; }

std::optional<SyncConfig> parse_sync_config(const Json& sync) {
  if (!sync.is_object()) return std::nullopt;
  SyncConfig c;
  const std::pair<const char*, std::string*> texts[] = {
      {"mode", &c.mode},           {"url", &c.url},
      {"token", &c.token},         {"device", &c.device},
      {"folder", &c.folder},       {"cloudUrl", &c.cloud_url},
      {"cloudUser", &c.cloud_user}, {"cloudPassword", &c.cloud_password},
      {"cloudFolder", &c.cloud_folder}, {"removed", &c.removed},
      {"migratedFrom", &c.migrated_from},
  };
  for (const auto& [key, out] : texts) {
    if (!take_text(sync, key, *out)) return std::nullopt;
  }
  if (auto it = sync.find("osyncRequested"); it != sync.end()) {
    if (!it->is_boolean()) return std::nullopt;
    c.osync_requested = it->get<bool>();
  }
  if (auto it = sync.find("osyncTitles"); it != sync.end()) {
    if (it->is_boolean()) c.osync_titles = it->get<bool>();
    else if (!it->is_null()) return std::nullopt;
  }
  if (std::find(kRemovedModes.begin(), kRemovedModes.end(), c.mode) != kRemovedModes.end()) {
    c.removed = c.mode;
    c.mode = "local";
    c.cloud_url.clear();
    c.cloud_user.clear();
    c.cloud_password.clear();
    c.cloud_folder.clear();
  }
  return c;
}

SyncConfig read_sync_config(const Path& config_path, const SecretStore& secrets) {
  auto file = read_json_file(config_path);
  if (!file || !file->is_object()) return {};
  auto sync = file->find("sync");
  if (sync == file->end()) return {};
  auto config = parse_sync_config(*sync);
  if (!config) return {};
  // A secret an older version left in the file wins until the next write moves it into the store.
  if (!sync->contains("token")) config->token = stored_secret(secrets, sync_token_item());
  // A removed cloud mode keeps no cloud password, wherever it was kept.
  if (!sync->contains("cloudPassword") && config->removed.empty())
    config->cloud_password = stored_secret(secrets, sync_cloud_password_item());
  return std::move(*config);
}

Json sync_config_file_json(const SyncConfig& c) {
  Json sync = Json::object();
  sync["mode"] = c.mode;
  sync["url"] = c.url;
  sync["device"] = c.device;
  sync["folder"] = c.folder;
  sync["cloudUrl"] = c.cloud_url;
  sync["cloudUser"] = c.cloud_user;
  sync["cloudFolder"] = c.cloud_folder;
  sync["removed"] = c.removed;
  sync["migratedFrom"] = c.migrated_from;
  sync["osyncRequested"] = c.osync_requested;
  sync["osyncTitles"] = c.osync_titles ? Json(*c.osync_titles) : Json(nullptr);
  return sync;
}

Path default_sync_folder(const Path& data_dir) {
  const char* home = std::getenv("HOME");
  if (!home) return data_dir / "vault-cache";
  return Path(home) / "Documents" / "ORVIK Archive";
}

std::string sync_server_identity(const SyncConfig& config) {
  if (!config.migrated_from.empty()) return config.migrated_from;
  std::string_view url = trim_unicode_space(config.url);
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace orvik
