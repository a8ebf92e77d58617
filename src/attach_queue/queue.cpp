/*
 * Holds attachments awaiting text extraction in per-vault in-memory lists and copies submissions
 * into the `attach_pending` table. A submission is placed in the lists and, when it is to persist,
 * appended to `unsaved` under the queue mutex; with the mutex released, it wakes or starts the
 * worker and announces the count. Saving is a separate step that swaps `unsaved` out, merges it by
 * attachment and writes it inside a savepoint, so its SQL runs without the mutex. The index
 * reaches a queue through the lookup installed when the registry is first used.
 */
#include "attach_queue/queue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "attach_queue/prune.hpp"
#include "attach_queue/worker.hpp"
#include "attach_text/extract.hpp"
#include "index/attach_rows.hpp"
#include "util/events.hpp"
#include "util/diag.hpp"
#include "util/json.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

// The registry: one queue per vault for the life of the process.
struct QueueRegistry {
  std::mutex mutex;
  std::map<Path, std::shared_ptr<AttachQueue>> queues;  // by attach_vault_key
};

QueueRegistry& queue_registry() {
  // The initialiser runs once, even with several threads arriving together. It must not look up a
  // queue itself: find_attach_queue comes back here and would re-enter the unfinished
  // initialisation.
  static QueueRegistry* registry = [] {
    // The index finds a vault's sink here; a vault without a queue has none.
    set_attach_sink_lookup([](const Path& vault) -> std::shared_ptr<AttachJobSink> { return find_attach_queue(vault); });
    return new QueueRegistry;  // lives as long as the process's threads
  }();
  return *registry;
}

QueueEntry* find_entry(std::deque<QueueEntry>& list, const std::string& name) {
  for (auto& entry : list)
    if (entry.name == name) return &entry;
  return nullptr;
}

void add_note(QueueEntry& entry, const std::string& note) {
  if (std::find(entry.notes.begin(), entry.notes.end(), note) == entry.notes.end()) entry.notes.push_back(note);
}

QueueEntry new_entry(const AttachItem& item, SteadyTime now) {
  return QueueEntry{item.name, {item.note_id}, now, item.pdf, 0};
}

// One item into the lists, as submission places it. Queue mutex held.
void place_item(AttachQueue& q, const AttachItem& item, SteadyTime now) {
  // Known attachments are looked up before the limit is tested, so a full `ready` still gains the
  // note. The attachment being extracted is in neither list and gets a fresh entry.
  if (QueueEntry* found = find_entry(q.ready, item.name)) return add_note(*found, item.note_id);
  if (QueueEntry* found = find_entry(q.waiting, item.name)) return add_note(*found, item.note_id);
  // With 1990 ready and 9 waiting the sum is 1999 and a new item still goes to `ready`; at 2000
  // the next new one goes to `overflow`.
  if (q.ready.size() + q.waiting.size() < kQueueActiveLimit) {
    q.ready.push_back(new_entry(item, now));
    return;
  }
  if (q.overflow.size() >= kQueueOverflowLimit) return;  // dropped; attach_pending may still hold it
  if (auto it = q.overflow_by_name.find(item.name); it != q.overflow_by_name.end()) {
    return add_note(*it->second, item.note_id);
  }
  q.overflow.push_back(new_entry(item, now));
  q.overflow_by_name[item.name] = &q.overflow.back();
}

// Taking an entry moves it from `ready` to `in_progress`, so the count stays level while it is
// worked on: 3 ready, 2 in overflow and 1 in progress give 6.
uint64_t left_locked(const AttachQueue& q) { return q.ready.size() + q.overflow.size() + (q.in_progress ? 1 : 0); }

// Submitted items grouped by attachment, in order of first appearance.
struct PendingGroup {
  std::string name;
  bool pdf = false;
  std::vector<std::string> notes;
};

std::vector<PendingGroup> group_items(const std::vector<AttachItem>& items) {
  std::vector<PendingGroup> groups;
  // Positions rather than pointers, because `groups` may reallocate as it grows. Items (n1,a),
  // (n2,b), (n3,a), (n1,a) give a:[n1,n3] and b:[n2]; `pdf` comes from the group's first item.
  std::unordered_map<std::string, size_t> at;
  for (const auto& item : items) {
    auto [it, fresh] = at.try_emplace(item.name, groups.size());
    if (fresh) groups.push_back({item.name, item.pdf, {}});
    auto& notes = groups[it->second].notes;
    if (std::find(notes.begin(), notes.end(), item.note_id) == notes.end()) notes.push_back(item.note_id);
  }
  return groups;
}

// The note list stored for the attachment; a missing row, a failing read or a value that is not an
// array of texts is an empty list.
std::vector<std::string> stored_notes(SqliteConnection& conn, const std::string& name) {
  auto stmt = conn.cached("SELECT notes FROM attach_pending WHERE sha=?");
  if (!stmt) return {};
  (*stmt)->bind_text(1, name);
  auto row = (*stmt)->step();
  if (!row || !*row) return {};
  auto text = (*stmt)->column_text(0);
  if (!text) return {};
  auto json = parse_json_text(*text);
  if (!json || !json->is_array()) return {};
  std::vector<std::string> notes;
  for (const auto& note : *json) {
    // One element of another type discards the notes read so far as well, and put_groups then
    // rewrites the row with the submitted notes alone.
    if (!note.is_string()) return {};
    notes.push_back(note.get<std::string>());
  }
  return notes;
}

std::expected<void, std::string> put_groups(SqliteConnection& conn, const std::vector<PendingGroup>& groups,
                                            int64_t at) {
  for (const auto& group : groups) {
    // Read, merge, write back: stored [n1] and submitted [n1,n2] become [n1,n2]. The index lock
    // held by the caller keeps the row from changing in between, and the savepoint undoes earlier
    // groups when a later one fails.
    std::vector<std::string> notes = stored_notes(conn, group.name);
    for (const auto& note : group.notes)
      if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(note);
    auto stmt = conn.cached(
        "INSERT INTO attach_pending(sha, pdf, notes, at) VALUES(?,?,?,?)\n"
        "ON CONFLICT(sha) DO UPDATE SET notes=excluded.notes");
    if (!stmt) return std::unexpected(sql_error_text("attach_pending", stmt.error()));
    (*stmt)->bind_text(1, group.name).bind_int64(2, group.pdf ? 1 : 0).bind_text(3, Json(notes).dump()).bind_int64(4, at);
    if (auto r = (*stmt)->run(); !r) return std::unexpected(sql_error_text("attach_pending", r.error()));
  }
  return {};
}

// Whether the text-recognition program is there, asked once for each running executable the
// extractors are set up with (the program has one; tests change it).
// The answer is kept in a slot that is never destroyed: the queue's worker may still ask while the
// process runs its exit-time destructors.
bool ocr_present() {
  struct Asked {
    std::mutex mutex;
    std::optional<Path> exe;
    bool present = false;
  };
  static Asked* asked = new Asked;
  const Path exe = extractor_setup().executable.value_or(Path());
  std::lock_guard lock(asked->mutex);
  // An unset `exe` means not asked yet, which differs from an empty path, the value used when no
  // executable is set.
  if (!asked->exe || *asked->exe != exe) {
    asked->exe = exe;
    asked->present = ocr_helper_path().has_value();
  }
  return asked->present;
}

// A small picture is never worth recognising: a regular file under the image window.
bool small_image_file(const Path& vault, const std::string& name) {
  if (!is_blob_name(name)) return false;
  auto path = blob_file_path(vault, name);
  if (!path) return false;
  struct stat st{};
  // A missing file does not count as small, so its attachment is still queued and can wait for the
  // file to arrive. A file of exactly kImageMinBytes is not small either.
  return ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) < kImageMinBytes;
}

}  // namespace

Path attach_vault_key(const Path& vault) {
  // Iterating a path yields its components with repeated separators folded; a trailing separator
  // shows up as one last empty component.
  Path key;
  // "/v/" yields "/", "v" and an empty part, giving the key "/v".
  for (const auto& part : vault) {
    if (!part.empty()) key /= part;
  }
  return key;
}

std::shared_ptr<VaultSession> AttachQueue::owner_session() {
  std::lock_guard lock(owner_lock);
  return owner.lock();
}

std::optional<int64_t> AttachQueue::watermark() {
  std::lock_guard lock(mutex);
  return catch_up_since;
}

void AttachQueue::collect_items(SqliteConnection& conn, const NoteIndexFields& note, int64_t since, bool force,
                                std::vector<AttachItem>& out) {
  enqueue_note_attachments(conn, vault_root_, note, since, force, out);
}

void AttachQueue::take_items(std::vector<AttachItem> items) { submit_to_attach_queue(*this, std::move(items), true); }

void AttachQueue::save_pending(SqliteConnection& conn) { save_attach_pending(*this, conn); }

void AttachQueue::request_prune() { start_prune_thread(*this); }

std::shared_ptr<AttachQueue> attach_queue_for_vault(const Path& vault) {
  auto& registry = queue_registry();
  std::lock_guard lock(registry.mutex);
  // The empty slot made here is filled before the registry mutex is released, so two openers get
  // the same queue. After "/v/", opening "/v" finds that queue, whose root remains "/v/".
  auto& slot = registry.queues[attach_vault_key(vault)];
  if (!slot) {
    slot = std::make_shared<AttachQueue>();
    slot->vault_root_ = vault;
  }
  return slot;
}

std::shared_ptr<AttachQueue> find_attach_queue(const Path& vault) {
  auto& registry = queue_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.queues.find(attach_vault_key(vault));
  return it == registry.queues.end() ? nullptr : it->second;
}

void submit_to_attach_queue(AttachQueue& queue, std::vector<AttachItem> items, bool persist) {
  if (items.empty()) return;
  const SteadyTime now = attach_clock()->steady_now();
  {
    std::lock_guard lock(queue.mutex);
    if (persist) queue.unsaved.insert(queue.unsaved.end(), items.begin(), items.end());
    for (const auto& item : items) place_item(queue, item, now);
    // Set once per burst: the worker's longest-burst limit counts from here, so a steady stream of
    // submissions cannot put the work off without end.
    if (!queue.first_submit) queue.first_submit = now;
    queue.last_submit = now;
    ++queue.submissions;
  }
  queue.wake.notify_all();

  if (queue.owner_session()) start_attach_worker(queue);
  emit_attach_queue(queue, false);
}

void save_attach_pending(AttachQueue& queue, SqliteConnection& conn) {
  for (;;) {
    std::vector<AttachItem> taken;
    {
      std::lock_guard lock(queue.mutex);
      // Submissions arriving during the write land in the emptied vector and are picked up by the
      // next round.
      taken.swap(queue.unsaved);
    }
    if (taken.empty()) return;
    const std::vector<PendingGroup> groups = group_items(taken);
    const int64_t at = attach_clock()->wall_ms();

    bool opened = false;
    std::expected<void, std::string> written;
    if (auto begun = conn.exec("SAVEPOINT attach_pending_put"); !begun) {
      written = std::unexpected(sql_error_text("attach_pending", begun.error()));
    } else {
      opened = true;
      written = put_groups(conn, groups, at);
      if (written) {
        if (auto released = conn.exec("RELEASE attach_pending_put"); !released)
          written = std::unexpected(sql_error_text("attach_pending", released.error()));
      }
    }
    if (written) continue;  // catch what was submitted meanwhile

    // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE must follow.
    if (opened) (void)conn.exec("ROLLBACK TO attach_pending_put; RELEASE attach_pending_put");
    diag_line("[attach] очередь на диске: " + written.error());
    std::lock_guard lock(queue.mutex);
    // The function then returns instead of looping, so a lasting error cannot spin while the
    // caller holds the index lock.
    queue.unsaved.insert(queue.unsaved.end(), taken.begin(), taken.end());
    return;
  }
}

void refill_from_overflow(AttachQueue& q) {
  while (q.ready.size() + q.waiting.size() < kQueueActiveLimit && !q.overflow.empty()) {
    // Erased first: the move below may clear the name, and pop_front would leave the map pointing
    // at a destroyed entry. From 1997 active and 5 in overflow, 3 move and 2 stay.
    q.overflow_by_name.erase(q.overflow.front().name);
    q.ready.push_back(std::move(q.overflow.front()));
    q.overflow.pop_front();
  }
}

uint64_t attach_queue_left(AttachQueue& queue) {
  std::lock_guard lock(queue.mutex);
  return left_locked(queue);
}

void emit_attach_queue(AttachQueue& queue, bool changed) {
  uint64_t left = 0;
  {
    std::lock_guard lock(queue.mutex);
    left = left_locked(queue);
    if (!changed && left == queue.last_left) return;
    queue.last_left = left;
  }
  OrderedJson payload = OrderedJson::object();
  payload["left"] = left;
  payload["changed"] = changed;
  emit_event("attach-queue", std::move(payload));
}

void enqueue_note_attachments(SqliteConnection& conn, const Path& vault, const NoteIndexFields& note, int64_t since,
                              bool force, std::vector<AttachItem>& out) {
  if (note.locked || note.deleted_at) return;
  // A note without an update time counts as 0. With `since` 1000, a note updated at 1000 is taken
  // and one at 999 is not.
  if (!force && note.updated.value_or(0) < since) return;
  const int64_t now = attach_clock()->wall_ms();
  for (const auto& name : note.pdf_shas) {
    if (!has_blob_text(conn, name, now)) out.push_back({note.id, name, true});
  }
  if (note.image_shas.empty() || !ocr_present()) return;
  for (const auto& name : note.image_shas) {
    if (has_blob_text(conn, name, now) || small_image_file(vault, name)) continue;
    out.push_back({note.id, name, false});
  }
}

}  // namespace orvik
