/*
 * Keeps one queue per vault path in a process-wide map and registers each new one as that vault's
 * attachment sink. The sink's virtual methods forward to the free functions here: jobs handed over
 * are moved to the end of `pending`, while collecting, saving and pruning have empty bodies. The
 * registry's lock is released before a queue's own mutex is taken.
 */
#include "attach_queue.hpp"

#include <iterator>
#include <map>

#include "vault/session.hpp"

namespace orvik {

namespace {

struct QueueRegistry {
  std::mutex mutex;
  // The key is the path's text, not the folder it leads to: "/v" and "/v/" get separate queues.
  std::map<std::string, std::shared_ptr<AttachQueue>> queues;  // by vault root as given
};

QueueRegistry& queue_registry() {
  // Never freed, so a thread still running at exit does not meet a destroyed map.
  static QueueRegistry* registry = new QueueRegistry;
  return *registry;
}

}  // namespace

std::shared_ptr<AttachQueue> attach_queue_for_vault(const Path& vault) {
  auto& registry = queue_registry();
  std::lock_guard lock(registry.mutex);
  // A new key starts as a null pointer, filled through this reference; the lock is held until the
  // sink is registered, so two callers at once cannot make two queues.
  auto& queue = registry.queues[vault.string()];
  if (!queue) {
    queue = std::make_shared<AttachQueue>();
    set_attach_sink(vault, queue);
  }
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

std::optional<int64_t> AttachQueue::watermark() { return attach_queue_watermark(*this); }

void AttachQueue::collect_jobs(SqliteConnection& conn, const Path& vault, const NoteIndexFields& note,
                               int64_t watermark, bool is_new, std::vector<AttachJob>& pending) {
  enqueue_note_attachments(conn, vault, note, watermark, is_new, pending);
}

void AttachQueue::take_jobs(std::vector<AttachJob> jobs) { submit_to_attach_queue(*this, std::move(jobs), /*append=*/true); }

void AttachQueue::save_pending(SqliteConnection& conn) { save_attach_pending(*this, conn); }

void AttachQueue::request_prune() { start_prune_thread(*this); }

}  // namespace orvik
