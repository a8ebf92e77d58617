#include "index/attach_sink.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "util/clock.hpp"

namespace orvik {
namespace {

struct SinkRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<AttachJobSink>> sinks;  // by vault root as given
};

SinkRegistry& sink_registry() {
  static SinkRegistry* registry = new SinkRegistry;
  return *registry;
}

}  // namespace

void set_attach_sink(const Path& vault, std::shared_ptr<AttachJobSink> sink) {
  auto& registry = sink_registry();
  std::lock_guard lock(registry.mutex);
  registry.sinks[vault.string()] = std::move(sink);
}

std::shared_ptr<AttachJobSink> find_attach_sink(const Path& vault) {
  auto& registry = sink_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.sinks.find(vault.string());
  return it == registry.sinks.end() ? nullptr : it->second;
}

std::expected<std::optional<std::string>, std::string> attach_meta_get(SqliteConnection& conn, std::string_view key) {
  auto stmt = conn.cached("SELECT v FROM attach_meta WHERE k=?");
  if (!stmt) return std::unexpected(sql_error_text("attach_meta", stmt.error()));
  (*stmt)->bind_text(1, key);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(sql_error_text("attach_meta", row.error()));
  if (!*row) return std::optional<std::string>();
  return (*stmt)->column_text(0);
}

std::expected<std::string, std::string> mark_prune_pending(SqliteConnection& conn) {
  static std::atomic<uint64_t> counter{0};
  std::string stamp = std::to_string(now_ms()) + "." + std::to_string(counter.fetch_add(1) + 1);
  auto stmt = conn.cached("INSERT OR REPLACE INTO attach_meta(k,v) VALUES('prune_pending',?)");
  if (!stmt) return std::unexpected(sql_error_text("prune_pending", stmt.error()));
  (*stmt)->bind_text(1, stamp);
  if (auto r = (*stmt)->run(); !r) return std::unexpected(sql_error_text("prune_pending", r.error()));
  return stamp;
}

uint64_t delete_orphan_blob_text(SqliteConnection& conn, const std::vector<std::string>& names) {
  (void)conn.exec("PRAGMA secure_delete=ON;");
  uint64_t deleted = 0;
  auto stmt = conn.cached("DELETE FROM blob_text WHERE sha = ?1 AND NOT EXISTS (SELECT 1 FROM note_blobs WHERE sha = ?1)");
  if (!stmt) return 0;
  for (const auto& name : names) {
    (*stmt)->reset();
    (*stmt)->bind_text(1, name);
    if ((*stmt)->run()) deleted += static_cast<uint64_t>(sqlite3_changes(conn.handle()));
  }
  return deleted;
}

}  // namespace orvik
