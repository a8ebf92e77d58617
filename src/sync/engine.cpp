#include "sync/engine.hpp"

#include <vector>

#include "vault/journal.hpp"

namespace orvik {
namespace {

struct EngineList {
  std::mutex mutex;
  std::vector<std::weak_ptr<SyncEngine>> engines;
};

EngineList& engine_list() {
  static EngineList* list = new EngineList;
  return *list;
}

}  // namespace

std::expected<std::shared_ptr<SyncEngine>, std::string> new_sync_engine(std::shared_ptr<VaultSession> vault,
                                                                      const Path&, const SyncConfig&,
                                                                      std::shared_ptr<VaultKeyStore> key_store,
                                                                      AppHandle&) {
  auto engine = std::make_shared<SyncEngine>();
  engine->vault = std::move(vault);
  engine->key_store = std::move(key_store);
  return engine;
}

void set_current_sync(const std::shared_ptr<SyncEngine>& engine) {
  if (!engine) {
    set_sync_wake(nullptr);
    return;
  }
  std::weak_ptr<SyncEngine> weak = engine;
  set_sync_wake(std::make_shared<SyncWake>([weak] {
    if (auto live = weak.lock()) wake_sync_worker(*live);
  }));
}

void stop_sync(SyncEngine& engine) {
  engine.stop.store(true);
  set_current_sync(nullptr);
  wake_sync_worker(engine);
}

void register_sync_engine(const std::shared_ptr<SyncEngine>& engine) {
  auto& list = engine_list();
  std::lock_guard lock(list.mutex);
  std::erase_if(list.engines, [](const std::weak_ptr<SyncEngine>& e) { return e.expired(); });
  if (engine) list.engines.push_back(engine);
}

size_t registered_sync_engine_count() {
  auto& list = engine_list();
  std::lock_guard lock(list.mutex);
  size_t live = 0;
  for (const auto& e : list.engines) live += e.expired() ? 0 : 1;
  return live;
}

void wake_sync_worker(SyncEngine& engine) {
  {
    std::lock_guard lock(engine.wake_mutex);
    engine.wake = true;
  }
  engine.wake_cv.notify_all();
}

void sync_worker_loop(std::shared_ptr<SyncEngine> engine) {
  for (;;) {
    {
      std::unique_lock lock(engine->wake_mutex);
      engine->wake_cv.wait(lock, [&] { return engine->wake || engine->stop.load(); });
      engine->wake = false;
    }
    if (engine->stop.load()) return;
    // Nothing to push to yet: what the journal collected is let go.
    (void)take_changed_paths();
  }
}

void wait_for_server_changes(std::shared_ptr<SyncEngine>) {}

}  // namespace orvik
