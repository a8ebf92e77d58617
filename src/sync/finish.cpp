#include "sync/finish.hpp"

#include <malloc.h>

#include <algorithm>
#include <optional>

#include "sync/catalog_feed.hpp"
#include "sync/engine.hpp"
#include "util/diag.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

// Set while an OptimizeOnceGuard lives on this thread; `wanted` once a finish under it asked,
// `merges_held` once a finish under it held the index's merges of deleted entries.
struct DeferredOptimize {
  bool active = false;
  bool wanted = false;
  bool merges_held = false;
};
thread_local DeferredOptimize deferred_optimize;

void optimize_or_defer(VaultSession& session, const SyncIntegration& hooks) {
  if (!hooks.optimize_index) return;
  if (deferred_optimize.active) {
    deferred_optimize.wanted = true;
    return;
  }
  hooks.optimize_index(session);
}

// Under a guard, the first notes to be reindexed hold the merges until the guard ends.
void hold_merges_under_guard(VaultSession& session, const SyncIntegration& hooks) {
  if (!deferred_optimize.active || deferred_optimize.merges_held || !hooks.hold_index_merges) return;
  (void)hooks.hold_index_merges(session, true);
  deferred_optimize.merges_held = true;
}

bool has_locked_object(const Json& note) { return note.is_object() && note.contains("locked") && note["locked"].is_object(); }

// A note locked with its notebook's key names that notebook at /locked/key/nb.
bool locked_by_a_notebook(const Json& note) {
  if (!has_locked_object(note)) return false;
  const Json& locked = note["locked"];
  if (locked.contains("v") && locked["v"] == 1) return false;
  if (!locked.contains("kind") || locked["kind"] != "notebook") return false;
  const Json* nb = &locked;
  for (const char* key : {"key", "nb"}) {
    if (!nb->is_object() || !nb->contains(key)) return false;
    nb = &(*nb)[key];
  }
  return nb->is_string();
}

bool in_notebook_of(const Json& note, const std::set<std::string>& notebooks) {
  if (!note.is_object() || !note.contains("notebook") || !note["notebook"].is_string()) return false;
  return notebooks.contains(note["notebook"].get<std::string>());
}

// Runs `sql` with each id bound; failures are ignored.
void run_for_ids(SqliteConnection& conn, std::string_view sql, const std::vector<std::string>& ids) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return;
  for (const auto& id : ids) {
    stmt->reset();
    stmt->bind_text(1, id);
    (void)stmt->run();
  }
}

// The notes of the index that are not locked and have a file, in a locked notebook.
std::vector<std::string> unlocked_notes_in(VaultSession& session, const std::set<std::string>& notebooks) {
  return session.with_writer([&](SqliteConnection& conn) {
    std::vector<std::string> ids;
    auto stmt = conn.prepare("SELECT id, notebook FROM notes WHERE locked = 0 AND rel_path IS NOT NULL");
    if (!stmt) return ids;
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      auto id = stmt->column_text(0);
      auto notebook = stmt->column_text(1);
      if (id && notebook && notebooks.contains(*notebook)) ids.push_back(std::move(*id));
    }
    return ids;
  });
}

std::expected<void, SyncError> finish_metadata(SyncEngine& engine, const SyncIntegration& hooks) {
  VaultSession& session = *engine.vault;
  if (hooks.mirror_metadata) {
    if (auto mirrored = hooks.mirror_metadata(session); !mirrored)
      return std::unexpected(SyncError::local(mirrored.error()));
  }
  if (hooks.tidy) hooks.tidy(session);
  if (hooks.locked_notebooks && hooks.seal_notebook_notes) {
    const std::set<std::string> notebooks = hooks.locked_notebooks(session);
    if (!notebooks.empty()) hooks.seal_notebook_notes(session, unlocked_notes_in(session, notebooks));
  }
  return {};
}

// The `locked` flag of each note's index row, by position; nothing for a note without a row.
std::vector<std::optional<bool>> locked_rows(VaultSession& session, const std::vector<std::string>& ids) {
  return session.with_writer([&](SqliteConnection& conn) {
    std::vector<std::optional<bool>> out(ids.size());
    // One read of the index for a whole page of notes: a statement outside a transaction takes and
    // drops the log's read lock each time, a few system calls per note. Without it, each reads alone.
    auto read = SqliteTransaction::begin(conn, /*immediate=*/false);
    auto stmt = conn.prepare("SELECT locked FROM notes WHERE id = ?");
    if (!stmt) return out;
    for (size_t i = 0; i < ids.size(); ++i) {
      stmt->reset();
      stmt->bind_text(1, ids[i]);
      auto row = stmt->step();
      if (row && *row) out[i] = stmt->column_int64(0) != 0;
    }
    stmt->reset();
    if (read) (void)read->commit();
    return out;
  });
}

// Whether the index row of each note says locked: (previously locked, previously not locked).
std::pair<std::vector<std::string>, std::vector<std::string>> split_by_locked_row(VaultSession& session,
                                                                                  const std::vector<std::string>& ids) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  const std::vector<std::optional<bool>> locked = locked_rows(session, ids);
  for (size_t i = 0; i < ids.size(); ++i) (locked[i].value_or(false) ? out.first : out.second).push_back(ids[i]);
  return out;
}

// The steps that follow a successful reindex of the notes.
void seal_and_tidy_notes(SyncEngine& engine, const SyncIntegration& hooks, const std::vector<std::string>& ids,
                         const std::vector<std::string>& was_locked, const std::vector<std::string>& was_unlocked) {
  VaultSession& session = *engine.vault;
  const Path& root = session.vault_root;

  if (hooks.locked_notebooks && hooks.seal_notebook_notes) {
    const std::set<std::string> notebooks = hooks.locked_notebooks(session);
    if (!notebooks.empty()) {
      std::vector<std::string> of_locked;
      for (const auto& id : ids) {
        auto note = read_note_json(root, id);
        if (note && (locked_by_a_notebook(*note) || in_notebook_of(*note, notebooks))) of_locked.push_back(id);
      }
      if (!of_locked.empty()) hooks.seal_notebook_notes(session, of_locked);
    }
  }
  if (hooks.seal_conflict_copies) {
    for (const auto& id : ids) hooks.seal_conflict_copies(session, id);
  }

  // Notes that arrived locked keep nothing derived from their plaintext in the index. The rows the
  // reindex and the sealing just wrote carry each note's lock as its file has it, so the files need
  // not be read again.
  std::vector<std::string> arrived_locked;
  const std::vector<std::optional<bool>> locked_now = locked_rows(session, was_unlocked);
  for (size_t i = 0; i < was_unlocked.size(); ++i)
    if (locked_now[i].value_or(false)) arrived_locked.push_back(was_unlocked[i]);
  if (!arrived_locked.empty()) {
    session.with_writer([&](SqliteConnection& conn) {
      run_for_ids(conn, "DELETE FROM note_vec WHERE note_id = ?", arrived_locked);
      run_for_ids(conn, "DELETE FROM tag_llm WHERE note_id = ?", arrived_locked);
    });
  }
  if (hooks.prune_attachment_text) hooks.prune_attachment_text(session);
  optimize_or_defer(session, hooks);

  const std::vector<std::optional<bool>> open_now = locked_rows(session, was_locked);
  const bool arrived_unlocked =
      std::any_of(open_now.begin(), open_now.end(), [](const std::optional<bool>& locked) { return locked == false; });
  if (arrived_unlocked && hooks.request_purge) hooks.request_purge(engine.vault);
}

}  // namespace

std::expected<void, SyncError> finish_sync_changes(SyncEngine& engine, const std::vector<std::string>& note_ids,
                                                   bool meta_changed) {
  if (note_ids.empty() && !meta_changed) return {};
  static const SyncIntegration kNone;
  const SyncIntegration& hooks = engine.integration ? *engine.integration : kNone;

  // Held from before the metadata's sealing of notes, so that the hold sees what that drops.
  if (!note_ids.empty() && hooks.reindex) hold_merges_under_guard(*engine.vault, hooks);
  if (meta_changed) {
    if (auto done = finish_metadata(engine, hooks); !done) return done;
    if (note_ids.empty()) {
      emit_sync_changed(engine, 0, true);
      return {};
    }
  }

  VaultSession& session = *engine.vault;
  auto [was_locked, was_unlocked] = split_by_locked_row(session, note_ids);
  bool reindexed = true;
  if (hooks.reindex) {
    if (auto done = hooks.reindex(session, note_ids); !done) {
      diagf("[sync]", "reindex: {}", done.error());
      reindexed = false;
    }
  }
  if (reindexed) seal_and_tidy_notes(engine, hooks, note_ids, was_locked, was_unlocked);

  if (auto rows = index_catalog_rows(engine, note_ids); !rows) return std::unexpected(SyncError::local(rows.error()));
  emit_sync_changed(engine, note_ids.size(), meta_changed);
  return {};
}

OptimizeOnceGuard::OptimizeOnceGuard(SyncEngine& engine) : engine_(engine), outer_(!deferred_optimize.active) {
  if (outer_) deferred_optimize = {true, false, false};
}

OptimizeOnceGuard::~OptimizeOnceGuard() {
  if (!outer_) return;
  const DeferredOptimize ended = deferred_optimize;
  deferred_optimize = {};
  if (!engine_.integration) return;
  const SyncIntegration& hooks = *engine_.integration;
  const bool optimize_left =
      ended.merges_held && hooks.hold_index_merges && hooks.hold_index_merges(*engine_.vault, false);
  if (ended.wanted && !optimize_left && hooks.optimize_index) hooks.optimize_index(*engine_.vault);
  // A pull long enough to hold the merges left the memory of its pages free in the allocator's
  // pools of every thread it ran on; given back now, it does not stay with the process until
  // the next pull.
  if (ended.merges_held) (void)malloc_trim(0);
}

FinishBeside::FinishBeside(std::function<std::expected<void, SyncError>()> work) {
  const DeferredOptimize given = deferred_optimize;
  running_ = std::async(std::launch::async, [given, work = std::move(work)] {
    deferred_optimize = given;
    Ran ran{work(), deferred_optimize.wanted, deferred_optimize.merges_held};
    deferred_optimize = {};
    return ran;
  });
}

FinishBeside::~FinishBeside() { (void)wait(); }

std::expected<void, SyncError> FinishBeside::wait() {
  if (!running_.valid()) return {};
  Ran ran = running_.get();
  if (deferred_optimize.active) {
    deferred_optimize.wanted = deferred_optimize.wanted || ran.wanted;
    deferred_optimize.merges_held = deferred_optimize.merges_held || ran.merges_held;
  }
  return std::move(ran.result);
}

void emit_sync_changed(SyncEngine& engine, size_t count, bool meta) {
  if (!engine.emit) return;
  OrderedJson payload = OrderedJson::object();
  payload["notes"] = static_cast<uint64_t>(count);
  payload["meta"] = meta;
  engine.emit("sync-changed", std::move(payload));
}

}  // namespace orvik
