#include "sync/config.hpp"

#include "util/json.hpp"

namespace orvik {
namespace {

std::string text_field(const Json& object, const char* key) {
  const std::string* text = json_string_member(object, key);
  return text ? *text : std::string();
}

}  // namespace

SyncConfig read_sync_config(const Path& config_path) {
  SyncConfig config;
  auto file = read_json_file(config_path);
  if (!file || !file->is_object()) return config;
  auto sync = file->find("sync");
  if (sync == file->end() || !sync->is_object()) return config;
  config.mode = text_field(*sync, "mode");
  config.folder = text_field(*sync, "folder");
  config.url = text_field(*sync, "url");
  config.token = text_field(*sync, "token");
  config.device = text_field(*sync, "device");
  config.migrated_from = text_field(*sync, "migratedFrom");
  config.cloud_url = text_field(*sync, "cloudUrl");
  config.cloud_user = text_field(*sync, "cloudUser");
  config.cloud_password = text_field(*sync, "cloudPassword");
  return config;
}

}  // namespace orvik
