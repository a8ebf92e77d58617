#include "sync/engine.hpp"

#include <vector>

#include "sync/db.hpp"
#include "util/decimal.hpp"
#include "vault/journal.hpp"
#include "vault/session.hpp"
#include "util/unicode_text.hpp"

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

StoppedEngines& stopped_engines() {
  static StoppedEngines* list = new StoppedEngines;
  return *list;
}

// The recorded state of another server (or of none) is worthless for this one.
std::expected<void, std::string> reset_for_server(SqliteConnection& db, const std::string& identity) {
  auto recorded = sync_kv_get(db, "server");
  if (recorded && *recorded == identity) return {};
  if (auto reset = db.exec("DELETE FROM known; DELETE FROM catalog; DELETE FROM kv;"); !reset)
    return std::unexpected(sql_error_text("reset", reset.error()));
  return sync_kv_set(db, "server", identity);
}

OrderedJson migration_json(const SyncMigrationProgress& m) {
  OrderedJson out = OrderedJson::object();
  out["files"] = m.files;
  out["filesDone"] = m.files_done;
  out["bytes"] = m.bytes;
  out["bytesDone"] = m.bytes_done;
  out["etaSec"] = m.eta_sec ? OrderedJson(*m.eta_sec) : OrderedJson(nullptr);
  out["paused"] = m.paused;
  out["done"] = m.done;
  return out;
}

}  // namespace

OrderedJson sync_status_json(const SyncStatusRecord& s) {
  OrderedJson out = OrderedJson::object();
  out["state"] = s.state;
  out["pending"] = s.pending;
  out["lastSync"] = s.last_sync ? OrderedJson(*s.last_sync) : OrderedJson(nullptr);
  out["error"] = s.error ? OrderedJson(*s.error) : OrderedJson(nullptr);
  out["seq"] = s.seq;
  out["rejected"] = s.rejected;
  out["conflicts"] = s.conflicts;
  out["encrypted"] = s.encrypted;
  out["locked"] = s.locked;
  out["migration"] = s.migration ? migration_json(*s.migration) : OrderedJson(nullptr);
  if (s.stage) {
    out["stage"] = OrderedJson{{"name", s.stage->name}, {"done", s.stage->done}, {"total", s.stage->total}};
  } else {
    out["stage"] = nullptr;
  }
  out["stuck"] = s.stuck;
  out["toOsync"] = nullptr;
  out["toOsyncSpace"] = nullptr;
  out["toOsyncHeld"] = nullptr;
  return out;
}

SyncStatusRecord status_snapshot(SyncEngine& engine) {
  std::lock_guard lock(engine.status_mutex);
  return engine.status;
}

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
  const std::string root = vault->vault_root.string();
  const Path db_path = data_dir / ("sync-" + vault_id(root) + ".sqlite");
  auto db = open_sync_db(db_path.string());
  if (!db) return std::unexpected(db.error());

  if (auto reset = reset_for_server(*db, sync_server_identity(settings)); !reset)
    return std::unexpected(reset.error());

  auto engine = std::make_shared<SyncEngine>();
  if (auto cursor = sync_kv_get(*db, "cursor")) engine->cursor = parse_signed_decimal(*cursor).value_or(0);
  engine->migration_running = sync_kv_get(*db, "migrate") == "running";
  engine->paused = sync_kv_get(*db, "paused") == "1";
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
  engine->app = &app;
  // The first status report is never held back by the throttle.
  engine->last_emission = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  return engine;
}

void set_current_sync(const std::shared_ptr<SyncEngine>& engine) {
  if (!engine) {
    set_sync_wake(nullptr);
    return;
  }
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
  set_current_sync(nullptr);
  if (engine.vault) engine.vault->set_sync_db(std::nullopt);
  engine.wake_cv.notify_all();
}

void register_sync_engine(const std::shared_ptr<SyncEngine>& engine) {
  auto& list = stopped_engines();
  std::lock_guard lock(list.mutex);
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
  std::shared_ptr<SyncEngine> engine = std::move(slot);
  slot.reset();
  if (!engine) return;
  stop_sync(*engine);
  register_sync_engine(engine);
}

void wake_sync_worker(SyncEngine& engine, bool full) {
  std::lock_guard lock(engine.wake_mutex);
  engine.woken = true;
  engine.full_requested = engine.full_requested || full;
  engine.wake_cv.notify_all();
}

void sync_worker_loop(std::shared_ptr<SyncEngine> engine) {
  for (;;) {
    {
      std::unique_lock lock(engine->wake_mutex);
      engine->wake_cv.wait(lock, [&] { return engine->woken || engine->stop.load(std::memory_order_acquire); });
      engine->woken = false;
      engine->full_requested = false;
    }
    if (engine->stop.load(std::memory_order_acquire)) return;
    // Nothing pushes yet: what the journal collected is let go.
    (void)take_changed_paths();
  }
}

void wait_for_server_changes(std::shared_ptr<SyncEngine>) {}

}  // namespace orvik
