#include "attach_queue.hpp"

#include <atomic>
#include <iterator>
#include <map>

#include "util/clock.hpp"
#include "vault/session.hpp"

namespace orvik {

namespace {

struct QueueRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<AttachQueue>> queues;  // by vault root as given
};

QueueRegistry& queue_registry() {
  static QueueRegistry* registry = new QueueRegistry;
  return *registry;
}

}  // namespace

std::shared_ptr<AttachQueue> attach_queue_for_vault(const Path& vault) {
  auto& registry = queue_registry();
  std::lock_guard lock(registry.mutex);
  auto& queue = registry.queues[vault.string()];
  if (!queue) queue = std::make_shared<AttachQueue>();
  return queue;
}

std::shared_ptr<AttachQueue> find_attach_queue(const Path& vault) {
  auto& registry = queue_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.queues.find(vault.string());
  return it == registry.queues.end() ? nullptr : it->second;
}

std::optional<int64_t> attach_queue_watermark(AttachQueue& queue) {
  std::lock_guard lock(queue.mutex);
  return queue.since;
}

void enqueue_note_attachments(SqliteConnection&, const Path&, const NoteIndexFields&, int64_t, bool,
                              std::vector<AttachJob>&) {}

void submit_to_attach_queue(AttachQueue& queue, std::vector<AttachJob> jobs, bool) {
  std::lock_guard lock(queue.mutex);
  queue.pending.insert(queue.pending.end(), std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end()));
}

void attach_catch_up(int64_t, std::shared_ptr<VaultSession> session, bool, bool) {
  if (!session) return;
  auto queue = find_attach_queue(session->vault_root);
  if (!queue) return;
  std::lock_guard lock(queue->mutex);
  queue->catch_up_finished = true;
}
void save_attach_pending(AttachQueue&, SqliteConnection&) {}
void start_prune_thread(AttachQueue&) {}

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
