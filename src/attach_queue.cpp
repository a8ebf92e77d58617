#include "attach_queue.hpp"

#include <atomic>

#include "util/clock.hpp"

namespace orvik {

// No queue exists until the attachment-text component registers them; the queue operations are
// then never reached.
std::shared_ptr<AttachQueue> find_attach_queue(const Path&) { return nullptr; }
std::optional<int64_t> attach_queue_watermark(AttachQueue&) { return std::nullopt; }
void enqueue_note_attachments(SqliteConnection&, const Path&, const NoteIndexFields&, int64_t, bool,
                              std::vector<AttachJob>&) {}
void submit_to_attach_queue(AttachQueue&, std::vector<AttachJob>, bool) {}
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
