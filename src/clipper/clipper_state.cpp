/*
 * Sets up the clipper's shared state and gives access to its settings file and its list of recent
 * events. Changes to the settings read the file, apply an edit and write it back under one lock,
 * while the event list lives in memory under a mutex of its own. Reading the settings takes no
 * lock.
 */
#include "clipper/clipper_state.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "clipper/clip_note.hpp"
#include "util/clock.hpp"
#include "vault/atomic_write.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

std::expected<std::shared_ptr<VaultSession>, std::string> no_vault() {
  return std::unexpected(std::string("no vault is open"));
}

// The name is copied into the closure, because the builder can be called long after the view's
// text is gone.
ClipBuilder not_available(std::string_view name) {
  return [name = std::string(name)](AppHandle&, VaultSession&, ClipperState&,
                                   const Json&) -> std::expected<std::string, std::string> {
    return std::unexpected(fmt::format("{}: not available yet", name));
  };
}

}  // namespace

// An empty lookup is replaced by one that reports an error, so current_vault can be called without
// a test.
ClipperState::ClipperState(Path data_dir, VaultLookup lookup)
    : data_dir(std::move(data_dir)),
      current_vault(lookup ? std::move(lookup) : VaultLookup(no_vault)),
      plain_builder(build_clip_note_html),
      share_builder(not_available("save_share_clip")) {}

Path clipper_settings_path(const Path& data_dir) { return data_dir / "clipper.json"; }
Path clipper_inbox_path(const Path& data_dir) { return data_dir / "clipper-inbox"; }

Json read_clipper_settings(const Path& data_dir) {
  auto read = read_json_file(clipper_settings_path(data_dir));
  // A file that is missing, unreadable or not an object counts as empty settings, so callers can
  // look up members directly.
  if (!read || !read->is_object()) return Json::object();
  return std::move(*read);
}

std::expected<void, std::string> update_clipper_settings(const Path& data_dir, const std::function<void(Json&)>& edit) {
  std::lock_guard lock(clipper_settings_lock());
  // Read inside the lock: two edits that both started from the older content would lose one of the
  // changes.
  Json settings = read_clipper_settings(data_dir);
  edit(settings);
  // The bot token lives in this file: no other user may read it at any moment, and a file that an
  // earlier program left readable becomes private with the next write.
  const Path path = clipper_settings_path(data_dir);
  auto written = write_json_file(path, settings, AtomicWriteOptions{.mode = 0600});
  if (!written) return written;
  (void)::chmod(path.c_str(), 0600);
  return {};
}

std::expected<void, std::string> write_clipper_setting(const Path& data_dir, std::string_view key, const Json& value) {
  return update_clipper_settings(data_dir, [&](Json& settings) { settings[std::string(key)] = value; });
}

std::expected<void, std::string> remove_clipper_setting(const Path& data_dir, std::string_view key) {
  // Erasing a key that is not there changes nothing, but the file is still written.
  return update_clipper_settings(data_dir, [&](Json& settings) { settings.erase(std::string(key)); });
}

void push_capture_history(ClipperState& clipper, std::string kind, std::string text) {
  std::lock_guard lock(clipper.log_mutex);
  // New entries go to the back, so the list runs from oldest to newest and the limit drops the
  // oldest.
  clipper.log.push_back(ClipHistoryEntry{now_ms(), std::move(kind), std::move(text)});
  while (clipper.log.size() > kClipHistoryLimit) clipper.log.pop_front();
}

std::vector<ClipHistoryEntry> clipper_history(ClipperState& clipper) {
  std::lock_guard lock(clipper.log_mutex);
  // A copy, so the caller can go through it after the mutex is released.
  return {clipper.log.begin(), clipper.log.end()};
}

}  // namespace orvik
