/*
 * Builds sync engines and governs how they are woken and stopped. Creating one checks the server
 * address, opens the vault's sync database, drops state recorded for another server and only then
 * loads the saved flags into the engine. Waking goes through a hook that holds the engine weakly,
 * and stopping sets a flag under the same mutex the wake call uses. Stopped engines stay in a
 * process-wide weak list, so that those whose threads still hold them can be counted.
 */
#include "sync/engine.hpp"

#include <vector>

#include "sync/db.hpp"
#include "sync/fetch.hpp"
#include "sync/finish.hpp"
#include "sync/pull.hpp"
#include "sync/push.hpp"
#include "sync/upload.hpp"
#include "util/decimal.hpp"
#include "util/events.hpp"
#include "util/unicode_text.hpp"
#include "vault/journal.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

constexpr size_t kDeviceLabelMax = 32;
constexpr size_t kTransferThreads = 16;
constexpr size_t kWebdavTransferThreads = 64;

// Engines stopped but perhaps still finishing their threads.
struct StoppedEngines {
  std::mutex mutex;
  std::vector<std::weak_ptr<SyncEngine>> engines;
};

// Allocated once and never freed, so a thread still running during process exit cannot meet a
// destroyed mutex or list.
StoppedEngines& stopped_engines() {
  static StoppedEngines* list = new StoppedEngines;
  return *list;
}

// The recorded state of another server (or of none) is worthless for this one.
std::expected<void, std::string> reset_for_server(SqliteConnection& db, const std::string& identity) {
  auto recorded = sync_kv_get(db, "server");
  if (recorded && *recorded == identity) return {};
  // `kv` also holds the cursor and the `migrate` and `paused` values, so a changed identity starts
  // from none of them. The identity is written after the delete, which would otherwise remove it.
  if (auto reset = db.exec("DELETE FROM known; DELETE FROM catalog; DELETE FROM kv;"); !reset)
    return std::unexpected(sql_error_text("reset", reset.error()));
  return sync_kv_set(db, "server", identity);
}

}  // namespace

SyncSteps default_sync_steps() {
  SyncSteps steps;
  steps.push = push_changes;
  steps.pull = pull_changes;
  // The server path follows from the file itself (a sealed attachment's from its sealed bytes).
  steps.upload_file = [](SyncEngine& engine, const std::string& local_path, const std::string&,
                         const std::optional<std::string>& base) -> std::expected<void, SyncError> {
    // One snapshot of the key serves the whole upload, even if the engine's key is replaced
    // meanwhile. Without a key `moving` is false, whatever the migration flag says.
    SyncVaultKey key = current_vault_key(engine);
    const bool moving = key && engine.migration_running.load();
    auto sent = upload_file(engine, engine.vault->vault_root, key, local_path, base, moving, false);
    if (!sent) return std::unexpected(sent.error());
    return {};
  };
  steps.download_notes = download_notes;
  steps.fetch_missing_attachments = fetch_missing_attachments;
  steps.finish_changes = finish_sync_changes;
  return steps;
}

// Returns a shared reference, so the key bytes outlive the lock and a later key change. Null means
// the engine holds no key.
SyncVaultKey current_vault_key(SyncEngine& engine) {
  std::shared_lock lock(engine.key_mutex);
  return engine.vault_key;
}

// Keeps ASCII letters, digits and underscores and drops every other byte: "Mac-Book 2" becomes
// "MacBook2". The limit counts kept characters, not input, and a name with nothing left becomes
// "mac".
std::string sync_device_label(std::string_view device) {
  std::string label;
  for (char c : device) {
    if (label.size() == kDeviceLabelMax) break;
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (kept) label.push_back(c);
  }
  return label.empty() ? "mac" : label;
}

std::expected<std::shared_ptr<SyncEngine>, std::string> new_sync_engine(std::shared_ptr<VaultSession> vault,
                                                                      const Path& data_dir,
                                                                      const SyncConfig& settings,
                                                                      std::shared_ptr<VaultKeyStore> key_store,
                                                                      AppHandle& app) {
  // Settings written before plain http to other computers was refused start no engine.
  if (auto checked = check_sync_server_url(settings.url); !checked) return std::unexpected(checked.error());
  const std::string root = vault->vault_root.string();
  const Path db_path = data_dir / ("sync-" + vault_id(root) + ".sqlite");
  auto db = open_sync_db(db_path.string());
  if (!db) return std::unexpected(db.error());

  if (auto reset = reset_for_server(*db, sync_server_identity(settings)); !reset)
    return std::unexpected(reset.error());

  auto engine = std::make_shared<SyncEngine>();
  // Read after the reset above, so a cursor from another server cannot be picked up. Text that is
  // not a number counts as 0.
  if (auto cursor = sync_kv_get(*db, "cursor")) engine->cursor = parse_signed_decimal(*cursor).value_or(0);
  engine->migration_running = sync_kv_get(*db, "migrate") == "running";
  engine->paused = sync_kv_get(*db, "paused") == "1";
  // The last failing return is behind this point, so a failed creation leaves the vault's sync
  // database setting untouched. It must also precede the move of `vault` below.
  vault->set_sync_db(db_path);

  // The client keeps the URL without trailing "/" and picks the loopback limits itself.
  engine->client = std::make_unique<SyncClient>(trim_unicode_space(settings.url),
                                                std::string(trim_unicode_space(settings.token)));
  engine->device_label = sync_device_label(settings.device);
  engine->worker_count = settings.mode == "webdav" ? kWebdavTransferThreads : kTransferThreads;
  engine->keyfile_copy_path = vault_keyfile_copy_path(data_dir, settings, root);
  engine->icloud = settings.mode == "icloud";
  engine->key_store = std::move(key_store);
  engine->db = std::move(*db);
  engine->vault = std::move(vault);
  // Kept as a plain pointer: the app handle must outlive the engine.
  engine->app = &app;
  engine->emit = [](std::string name, OrderedJson payload) { emit_event(std::move(name), std::move(payload)); };
  return engine;
}

void set_current_sync(const std::shared_ptr<SyncEngine>& engine) {
  if (!engine) {
    set_sync_wake(nullptr);
    return;
  }
  // A weak reference keeps the hook from prolonging the engine's life; once the engine is gone, a
  // wake does nothing.
  std::weak_ptr<SyncEngine> weak = engine;
  set_sync_wake(std::make_shared<SyncWake>([weak] {
    if (auto live = weak.lock()) wake_sync_worker(*live, false);
  }));
}

void stop_sync(SyncEngine& engine) {
  {
    // Under the wake mutex, so a worker testing the flag before it waits sees it or the broadcast.
    std::lock_guard lock(engine.wake_mutex);
    engine.stop.store(true, std::memory_order_release);
  }
  // Clears the hook whichever engine it belongs to, so stop the old engine before making a new one
  // current.
  set_current_sync(nullptr);
  if (engine.vault) engine.vault->set_sync_db(std::nullopt);
  engine.wake_cv.notify_all();
}

void register_sync_engine(const std::shared_ptr<SyncEngine>& engine) {
  auto& list = stopped_engines();
  std::lock_guard lock(list.mutex);
  // Expired entries are dropped on each registration, which bounds the list; a null engine only
  // prunes.
  std::erase_if(list.engines, [](const std::weak_ptr<SyncEngine>& e) { return e.expired(); });
  if (engine) list.engines.push_back(engine);
}

size_t registered_sync_engine_count() {
  auto& list = stopped_engines();
  std::lock_guard lock(list.mutex);
  size_t live = 0;
  for (const auto& e : list.engines) live += e.expired() ? 0 : 1;
  return live;
}

void stop_engine_in_slot(std::shared_ptr<SyncEngine>& slot) {
  // The local reference keeps the engine alive while it is stopped, with the slot already empty.
  // Afterwards only other holders, such as its threads, keep it.
  std::shared_ptr<SyncEngine> engine = std::move(slot);
  slot.reset();
  if (!engine) return;
  stop_sync(*engine);
  register_sync_engine(engine);
}

void wake_sync_worker(SyncEngine& engine, bool full) {
  std::lock_guard lock(engine.wake_mutex);
  engine.woken = true;
  // A full request is sticky: a wake with true followed by one with false still leaves it set.
  engine.full_requested = engine.full_requested || full;
  engine.wake_cv.notify_all();
}

}  // namespace orvik
