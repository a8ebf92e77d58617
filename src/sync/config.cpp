#include "sync/config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "util/ascii.hpp"
#include "util/unicode_text.hpp"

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

// The host of an address after its scheme: the authority ends at the first "/", "?" or "#", user
// information before its last "@" is dropped, an IPv6 host keeps what stands between its brackets,
// any other host ends at ":". Lower case.
std::string url_host(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    return ascii_lower(authority.substr(1, close - 1));
  }
  return ascii_lower(authority.substr(0, authority.find(':')));
}

// Only exact forms count: a name or number the resolver might read differently is not loopback.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

}  // namespace

std::expected<void, std::string> check_sync_server_url(std::string_view url) {
  url = trim_unicode_space(url);
  if (url.empty()) return {};
  const std::string lower = ascii_lower(url.substr(0, 8));
  if (lower.starts_with("https://")) return {};
  if (lower.starts_with("http://") && is_loopback_host(url_host(url.substr(7)))) return {};
  return std::unexpected("server address " + std::string(url) +
                         ": plain http is only allowed to this computer (localhost, 127.0.0.0/8, ::1); use an "
                         "https:// address");
}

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
