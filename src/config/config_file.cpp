/*
 * Reads and rewrites one JSON settings file, with the setters built on a single read-edit-write
 * routine. A setter takes the process-wide mutex, loads the current object, lets a callback change
 * it and replaces the file before releasing the lock, so two setters in the process cannot lose
 * each other's change. Getters fall back to a default when a value is missing or has another type.
 */
#include "config/config_file.hpp"

#include <cassert>
#include <sys/stat.h>

#include <fmt/format.h>

#include "util/clock.hpp"
#include "util/diag.hpp"
#include "util/fs.hpp"
#include "vault/atomic_write.hpp"

namespace orvik {
namespace {

constexpr unsigned kOwnerOnly = 0600;

// The object a writer starts from. The bytes of a file that is there but does not parse are kept
// beside it before anything replaces it.
std::expected<Json, std::string> load_for_write(const Path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return Json::object();  // missing or unreadable: nothing there to keep
  auto value = parse_json_text(*bytes);
  if (value) return value->is_object() ? std::move(*value) : Json::object();

  // Appending with += extends the file name itself, giving config.json.broken-<ms> in the same
  // folder; /= would make a path below the file.
  Path copy = file;
  copy += fmt::format(".broken-{}", now_ms());
  if (auto kept = write_file_atomic(copy, *bytes, {.mode = kOwnerOnly}); !kept)
    return std::unexpected(fmt::format("keeping {}: {}", copy.string(), kept.error()));
  ::chmod(copy.c_str(), kOwnerOnly);
  diagf("[config]", "{} is not JSON ({}); kept it as {}", file.string(), value.error(), copy.string());
  return Json::object();
}

}  // namespace

Path config_file_path(const Path& data_dir) { return data_dir / "config.json"; }

std::mutex& config_lock() {
  static std::mutex m;
  return m;
}

Json read_config_object(const Path& data_dir) {
  auto value = read_json_file(config_file_path(data_dir));
  if (!value || !value->is_object()) return Json::object();
  return std::move(*value);
}

std::expected<void, std::string> update_config_locked(const Path& data_dir, const ConfigEdit& edit,
                                                      const std::unique_lock<std::mutex>& held) {
  // The assertion disappears in builds with NDEBUG, where the cast below keeps the parameter
  // counted as used.
  assert(held.owns_lock() && held.mutex() == &config_lock());
  (void)held;
  Path file = config_file_path(data_dir);
  auto config = load_for_write(file);
  if (!config) return std::unexpected(config.error());
  // Runs with the lock held, so an edit must not call update_config or another setter here: the
  // mutex is not recursive.
  edit(*config);
  if (auto written = write_json_file(file, *config, {.mode = kOwnerOnly}); !written) return written;
  // The file is created 0600, but one that existed before under looser bits is tightened here too.
  ::chmod(file.c_str(), kOwnerOnly);
  return {};
}

std::expected<void, std::string> update_config(const Path& data_dir, const ConfigEdit& edit) {
  std::unique_lock lock(config_lock());
  return update_config_locked(data_dir, edit, lock);
}

std::expected<void, std::string> set_config_key(const Path& data_dir, const std::string& key, Json value) {
  // Capturing by reference is sound because the edit runs before update_config returns.
  return update_config(data_dir, [&](Json& config) { config[key] = std::move(value); });
}

bool window_remember_setting(const Path& data_dir) {
  Json config = read_config_object(data_dir);
  auto window = config.find("window");
  if (window == config.end() || !window->is_object()) return true;
  auto remember = window->find("remember");
  if (remember == window->end() || !remember->is_boolean()) return true;
  return remember->get<bool>();
}

std::expected<void, std::string> set_window_remember_setting(const Path& data_dir, bool on) {
  return update_config(data_dir, [&](Json& config) {
    // Indexing creates a missing key as null, which the next line turns into an object just like
    // any other wrong type.
    Json& window = config["window"];
    if (!window.is_object()) window = Json::object();
    window["remember"] = on;
  });
}

std::optional<std::string> last_vault_setting(const Path& data_dir) {
  Json config = read_config_object(data_dir);
  auto last = config.find("lastVault");
  // An empty text is returned as a value, so callers can tell it from a missing setting.
  if (last == config.end() || !last->is_string()) return std::nullopt;
  return last->get<std::string>();
}

std::expected<void, std::string> set_last_vault_setting(const Path& data_dir, const std::string& vault_root) {
  return set_config_key(data_dir, "lastVault", vault_root);
}

}  // namespace orvik
