#include "app/sync_hooks.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "attach_queue/clock.hpp"
#include "attach_queue/prune.hpp"
#include "attach_queue/queue.hpp"
#include "blob_purge.hpp"
#include "index/attach_rows.hpp"
#include "index/meta_mirror.hpp"
#include "index/note_text.hpp"
#include "index/remote_rows.hpp"
#include "index/reindex.hpp"
#include "merge/tidy.hpp"
#include "notelock/notebook_seal.hpp"
#include "notelock/scrub.hpp"
#include "util/diag.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

std::set<std::string> locked_notebooks_not_held(VaultSession& session) {
  std::set<std::string> out;
  for (const auto& id : read_notebook_records(session.vault_root))
    if (!notebook_lock_held(session.vault_root, id)) out.insert(id);
  return out;
}

void seal_notes_of_locked_notebooks(VaultSession& session, const std::vector<std::string>& ids) {
  seal_locked_notebook_notes(session, ids, [](VaultSession& s, const std::vector<std::string>& changed) {
    return reindex_session_notes(s, changed, {});
  });
}

// The vault's attachment queue when it runs on this session: its prune thread then takes the
// session's prune passes.
std::shared_ptr<AttachQueue> prune_queue_of(VaultSession& session) {
  auto queue = find_attach_queue(session.vault_root);
  return queue && queue->owner_session().get() == &session ? queue : nullptr;
}

// With the vault's attachment queue running on this session the prune thread takes the request;
// otherwise the pass runs here. True when a pass on the prune thread follows.
bool run_prune(VaultSession& session) {
  if (auto queue = prune_queue_of(session)) {
    if (auto marked = session.with_writer([](SqliteConnection& writer) { return mark_prune_pending(writer); });
        !marked)
      diag_line("[attach] просьба на чистку не записана: " + marked.error());
    return start_prune_thread(*queue);
  } else {
    std::optional<std::string> stamp =
        session.with_reader([](SqliteConnection& reader) { return attach_meta_get(reader, "prune_pending"); });
    const PruneOutcome pass = fill_note_blobs_and_prune(session, false, stamp, attach_clock()->wall_ms());
    if (pass.kind != PruneOutcome::Kind::Aborted) {
      session.with_writer([&](SqliteConnection& conn) {
        bool completed = false;
        if (auto stmt = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE);")) {
          auto row = stmt->step();
          completed = row && *row && stmt->column_int64(0) == 0;
        }
        if (completed && stamp) clear_prune_pending(conn, *stamp);
      });
    }
  }
  return false;
}

// The sessions whose index merges a pull holds, and whether a prune was asked meanwhile. A prune
// pass reads every note that has attachments and then checkpoints the log (the prune thread's also
// merges the whole search index), so during a pull, which asks after every journal page, the asks
// wait for the hold's end and one pass answers them all. Sessions outlive their holds: the pull
// that holds keeps its session.
struct HeldPrunes {
  struct Hold {
    int count = 0;
    bool asked = false;
  };
  std::mutex mutex;
  std::map<const VaultSession*, Hold> holds;
};

HeldPrunes& held_prunes() {
  static HeldPrunes registry;
  return registry;
}

void prune_attachment_text(VaultSession& session) {
  bool first_ask = false;
  {
    HeldPrunes& registry = held_prunes();
    std::lock_guard lock(registry.mutex);
    auto held = registry.holds.find(&session);
    if (held != registry.holds.end()) {
      if (held->second.asked) return;
      held->second.asked = first_ask = true;
    }
  }
  if (!first_ask) {
    (void)run_prune(session);
    return;
  }
  // Written at once, so that a pull that never ends leaves the request to the next opening.
  if (auto marked = session.with_writer([](SqliteConnection& writer) { return mark_prune_pending(writer); }); !marked)
    diag_line("[attach] просьба на чистку не записана: " + marked.error());
}

bool hold_index_merges(VaultSession& session, bool held) {
  bool asked = false;
  {
    HeldPrunes& registry = held_prunes();
    std::lock_guard lock(registry.mutex);
    if (held) {
      ++registry.holds[&session].count;
    } else if (auto found = registry.holds.find(&session); found != registry.holds.end()) {
      if (--found->second.count > 0) return false;
      asked = found->second.asked;
      registry.holds.erase(found);
    }
  }
  if (held) {
    (void)index_hold_merges(session, true);
    return false;
  }
  // A pass on the prune thread ends with the index's merge and the log's truncation. When the hold
  // dropped nothing from the index, no removed text waits on the disk for them, and the pull that
  // asked for the pass need not wait for them either.
  const HoldRelease release = index_release_merges(session, asked && prune_queue_of(session));
  const bool pass_follows = asked && run_prune(session);
  return !release.merged && pass_follows;
}

// Whether the note's index row says it is not locked. The finish asks after its reindex wrote the
// rows from the files: such a note has nothing to seal, and its folder need not even be listed.
bool indexed_as_unlocked(VaultSession& session, const std::string& id) {
  return session.with_reader([&](SqliteConnection& reader) {
    auto stmt = reader.cached("SELECT locked FROM notes WHERE id=?");
    if (!stmt) return false;
    (*stmt)->reset();
    (*stmt)->bind_text(1, id);
    auto row = (*stmt)->step();
    const bool unlocked = row && *row && (*stmt)->column_int64(0) == 0;
    (*stmt)->reset();
    return unlocked;
  });
}

// The index row of a note known only from its catalog row: the stored snippet is its text, and its
// preview the snippet folded as the index folds every preview.
NoteIndexFields remote_note_fields(const CatRow& row) {
  NoteIndexFields fields;
  fields.id = row.id;
  fields.title = row.title;
  fields.notebook = row.notebook;
  fields.tags = row.tags;
  fields.created = row.created;
  fields.updated = row.updated;
  fields.deleted_at = row.deleted_at;
  fields.text = row.snippet;
  fields.snippet = make_snippet(row.snippet);
  fields.thumb = row.thumb;
  return fields;
}

CatRow note_catalog_row(const Json& note) {
  NoteIndexFields fields = doc_to_text(note);
  CatRow row;
  row.id = std::move(fields.id);
  row.notebook = std::move(fields.notebook);
  row.title = std::move(fields.title);
  row.snippet = normalize_whitespace(fields.text);
  row.tags = std::move(fields.tags);
  row.created = fields.created;
  row.updated = fields.updated;
  row.deleted_at = fields.deleted_at;
  row.thumb = std::move(fields.thumb);
  return row;
}

}  // namespace

CatalogIndexWriter catalog_index_writer() {
  return [](VaultSession& session, const std::vector<CatRow>& rows,
            const std::vector<std::string>& gone) -> std::expected<size_t, std::string> {
    std::vector<NoteIndexFields> fields;
    fields.reserve(rows.size());
    for (const auto& row : rows) fields.push_back(remote_note_fields(row));
    return session.with_writer([&](SqliteConnection& conn) {
      return write_catalog_index_rows(conn, session.vault_root, fields, gone);
    });
  };
}

std::shared_ptr<const SyncIntegration> app_sync_integration() {
  static const std::shared_ptr<const SyncIntegration> integration = [] {
    auto hooks = std::make_shared<SyncIntegration>();
    hooks->mirror_metadata = request_meta_mirror;
    hooks->tidy = run_twins_pass;
    hooks->reindex = [](VaultSession& session, const std::vector<std::string>& ids) {
      return reindex_session_notes(session, ids, {});
    };
    hooks->locked_notebooks = locked_notebooks_not_held;
    hooks->seal_notebook_notes = seal_notes_of_locked_notebooks;
    hooks->seal_conflict_copies = [](VaultSession& session, const std::string& id) {
      if (!indexed_as_unlocked(session, id)) seal_note_conflict_copies(session.vault_root, id);
    };
    hooks->prune_attachment_text = prune_attachment_text;
    hooks->optimize_index = [](VaultSession& session) { (void)index_optimize(session); };
    hooks->hold_index_merges = hold_index_merges;
    hooks->request_purge = [](const std::shared_ptr<VaultSession>& session) { (void)request_blob_purge(session); };
    hooks->write_remote_rows = catalog_index_writer();
    hooks->note_catalog_row = note_catalog_row;
    return hooks;
  }();
  return integration;
}

}  // namespace orvik
