// The settings file: <application data folder>/config.json, one JSON object in which each component
// owns one top-level key (`lastVault`, `sync`, `window`, `ai`, ...).
//
// Writers change only their own key by a read-modify-write of the whole file under the
// process-wide settings-file lock; keys they do not know are written back as they were. The file
// holds sync credentials, so it is created owner-only from its first byte and set to 0600 again
// after every write. Readers take no lock: the atomic replacement lets them see the old file or the
// new one, and each treats a missing or malformed file as empty.
//
// Lock order: the settings-file lock is never held together with the window-state file lock; it is
// taken before the sync engine's locks.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;

// <data_dir>/config.json.
Path config_file_path(const Path& data_dir);

// The settings-file lock. Writers below take it themselves; a caller that must hold it across more
// than one step (the sync settings, the move from the earlier version) locks it and uses
// update_config_locked.
std::mutex& config_lock();

// The reader: the file's top-level object; an empty object when the file is missing, unreadable,
// not JSON or not an object. Takes no lock.
Json read_config_object(const Path& data_dir);

// The write rule. `edit` is handed the current object (an empty one when the file is missing,
// unreadable, not JSON or not an object) and changes its own key; the result is written with
// write_json_file, owner-only, and set to 0600 afterwards (a failure of that last step is ignored).
//
// A file that exists but is not JSON is first kept as "config.json.broken-<ms>" (0600) and a
// "[config]" line names the copy, so that a hand-edit gone wrong never loses the user's settings
// silently. When the copy cannot be made the write is refused: "keeping <copy>: <error>".
//
// Errors: those of write_json_file, or the one above; on any error the file is unchanged.
using ConfigEdit = std::function<void(Json& config)>;
std::expected<void, std::string> update_config(const Path& data_dir, const ConfigEdit& edit);

// The same, for a caller already holding config_lock() through `held`.
std::expected<void, std::string> update_config_locked(const Path& data_dir, const ConfigEdit& edit,
                                                      const std::unique_lock<std::mutex>& held);

// Sets one top-level key by the write rule.
std::expected<void, std::string> set_config_key(const Path& data_dir, const std::string& key, Json value);

// `window`.`remember`: the setting whether the main window's frame is remembered.
// The reader answers the stored Boolean, and true in every other case (no file, not JSON, no
// `window` object, no `remember`, another type).
bool window_remember_setting(const Path& data_dir);
// The writer makes `window` an object when it is missing or is not one, then sets `remember`;
// other keys inside `window` stay.
std::expected<void, std::string> set_window_remember_setting(const Path& data_dir, bool on);

// `lastVault`: the path text of the vault opened last, when the file holds it as a text (an empty
// text included); nothing otherwise. Takes no lock.
std::optional<std::string> last_vault_setting(const Path& data_dir);
std::expected<void, std::string> set_last_vault_setting(const Path& data_dir, const std::string& vault_root);

}  // namespace orvik
