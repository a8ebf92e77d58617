// The clipper's process-wide state and its settings file.
//
// `clipper.json` in the application data folder holds the clipper's settings (the clips' notebook,
// the loopback port, capture settings) and the Telegram link's, among them the bot token: it is a
// secret file, written with mode 0600 from its first byte. It is read afresh at every use; a
// missing, unreadable or unparsable file, or one that does not hold an object, reads as {}. A
// write sets its keys on what was read and replaces the whole file atomically; a failed write is
// ignored. Writers in this process take turns, so one writer's key is never lost to another's
// rewrite; between processes the last writer wins.
//
// ClipperState is made once at start-up and lives in the shell's state store for the whole
// process. The vault lives in a layer above, so start-up hands the state a function that answers
// the open vault.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;
struct VaultSession;
class AppHandle;
struct ClipperState;

// One event of the clipper's list, shown by the settings page.
struct ClipHistoryEntry {
  int64_t at = 0;  // epoch ms
  std::string kind;
  std::string text;
};

// What the converter page answers for one request: a note document or an error text.
using ConvertReply = std::expected<Json, std::string>;

// Turns one inbox record into a note and answers its id; called inside the save lock.
using ClipBuilder =
    std::function<std::expected<std::string, std::string>(AppHandle& app, VaultSession& vault, ClipperState& clipper,
                                                          const Json& record)>;

using VaultLookup = std::function<std::expected<std::shared_ptr<VaultSession>, std::string>()>;

inline constexpr size_t kClipHistoryLimit = 50;

struct ClipperState {
  ClipperState(Path data_dir, VaultLookup current_vault);
  ClipperState(const ClipperState&) = delete;
  ClipperState& operator=(const ClipperState&) = delete;

  const Path data_dir;
  // The open vault, or "no vault is open".
  const VaultLookup current_vault;

  // The loopback server: running once it bound a port.
  std::mutex server_mutex;
  bool server_running = false;
  uint16_t server_port = 0;

  // The event list, oldest first, at most kClipHistoryLimit entries.
  std::mutex log_mutex;
  std::deque<ClipHistoryEntry> log;

  // Held for the whole of every save of a record, so saves run one after another.
  std::mutex save_lock;

  // Converter requests waiting for the page's answer, by request id.
  std::mutex pending_mutex;
  std::map<uint64_t, std::promise<ConvertReply>> pending;
  std::atomic<uint64_t> next_id{1};

  // How the converter is asked: the request is sent again after every `resend` without an answer
  // and given up once more than `give_up_after` whole seconds have passed since the first send.
  std::chrono::milliseconds converter_resend{2000};
  std::chrono::seconds converter_give_up_after{29};

  // What save_clip hands a record to: shared items to `share_builder`, every other record to
  // `plain_builder` (build_clip_note_html). Set once at creation; tests put their own in before any
  // save.
  ClipBuilder plain_builder;
  ClipBuilder share_builder;
};

// "<data folder>/clipper.json" and "<data folder>/clipper-inbox".
Path clipper_settings_path(const Path& data_dir);
Path clipper_inbox_path(const Path& data_dir);

// clipper.json by the reading rule: always an object.
Json read_clipper_settings(const Path& data_dir);
// Hands `edit` what the file holds (by the reading rule) and writes the result back with mode 0600,
// the read and the write taking their turn with every other writer of the file in this process.
// Errors are those of the write; callers that follow the settings rule ignore them.
std::expected<void, std::string> update_clipper_settings(const Path& data_dir, const std::function<void(Json&)>& edit);
// Sets `key` (a null `value` is stored as null) the same way.
std::expected<void, std::string> write_clipper_setting(const Path& data_dir, std::string_view key, const Json& value);
// Removes `key` the same way.
std::expected<void, std::string> remove_clipper_setting(const Path& data_dir, std::string_view key);

// Appends {now, kind, text} to the event list, dropping the oldest beyond kClipHistoryLimit.
void push_capture_history(ClipperState& clipper, std::string kind, std::string text);
// A copy of the event list, oldest first.
std::vector<ClipHistoryEntry> clipper_history(ClipperState& clipper);

}  // namespace orvik
