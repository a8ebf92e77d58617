/*
 * Lists notebooks with their live-note counts and lock state, and deletes a notebook once its
 * emptiness checks pass. Note counts come from the index, lock state from the notebook's record
 * plus an attempt to unwrap its key, and sealed notes from reading the note files in parallel.
 * Deletion depends on its order of steps: the index catches up before it is counted, the file scan
 * runs only if the notebook has lock entries, and the record goes before the mirror updates the
 * index.
 */
#include "organize/notebooks.hpp"

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "index/meta_mirror.hpp"
#include "notelock/lock_entries.hpp"
#include "notelock/notebook_key.hpp"
#include "organize/index_steps.hpp"
#include "util/parallel.hpp"
#include "notelock/notebook_lock.hpp"
#include "vault/paths.hpp"
#include "vault/records.hpp"

namespace orvik {
namespace {

// Counted in the narrow list table, whose index of live notes by notebook answers each count
// without reading a note row.
constexpr std::string_view kNotebooksListSql =
    "SELECT nb.id, nb.name, nb.stack,\n"
    "               (SELECT count(*) FROM note_list n WHERE n.notebook = nb.id AND n.deleted_at IS NULL)\n"
    "             FROM notebooks nb ORDER BY nb.name COLLATE UNICASE";

// Whether the note is sealed under a notebook's key (a `locked` object of kind "notebook", not of
// the earlier scheme `v` 1) and that key is the notebook's.
// (The note-lock component's lock_kind gives the same kind test.)
bool sealed_with_notebook_key(const Json& note, std::string_view notebook_id) {
  if (!note.is_object()) return false;
  auto locked = note.find("locked");
  if (locked == note.end() || !locked->is_object()) return false;
  // The version is compared as a double, so 1 and 1.0 are both turned away. A missing or
  // non-numeric `v` passes on to the kind test.
  if (auto v = locked->find("v"); v != locked->end() && v->is_number() && v->get<double>() == 1.0) return false;
  const std::string* kind = json_string_member(*locked, "kind");
  if (!kind || *kind != "notebook") return false;
  auto key = locked->find("key");
  if (key == locked->end()) return false;
  const std::string* nb = json_string_member(*key, "nb");
  // Only the notebook id is compared, not which of its keys sealed the note, so a note sealed
  // under a key since retired still matches.
  return nb && *nb == notebook_id;
}

std::unexpected<std::string> notebooks_list_error(const std::string& message) {
  return std::unexpected("notebooks: " + message);
}

// The rows of the listing query, all read before any lock key is looked at; the caller holds
// `read_lock`.
std::expected<std::vector<NotebookListEntry>, std::string> read_notebook_rows(SqliteConnection& reader) {
  std::vector<NotebookListEntry> entries;
  auto stmt = reader.prepare(kNotebooksListSql);
  if (!stmt) return notebooks_list_error(stmt.error().message);
  for (;;) {
    auto row = stmt->step();
    if (!row) return notebooks_list_error(row.error().message);
    if (!*row) break;
    auto id = stmt->column_text(0);
    if (!id) return notebooks_list_error("NULL id in notebooks");
    // Checked before the read because column_int64 would convert another type without reporting
    // it.
    if (sqlite3_column_type(stmt->handle(), 3) != SQLITE_INTEGER) return notebooks_list_error("count is not an integer");
    NotebookListEntry entry;
    entry.id = std::move(*id);
    entry.name = stmt->column_text(1);
    entry.stack = stmt->column_text(2);
    entry.count = stmt->column_int64(3);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

OrderedJson notebook_list_entry_json(const NotebookListEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["id"] = entry.id;
  out["name"] = entry.name ? OrderedJson(*entry.name) : OrderedJson(nullptr);
  out["stack"] = entry.stack ? OrderedJson(*entry.stack) : OrderedJson(nullptr);
  out["count"] = entry.count;
  // The three lock members appear together or not at all, so a reader can test for `locked` alone
  // before using the others.
  if (entry.lock_kind) {
    out["locked"] = true;
    out["lockKind"] = *entry.lock_kind;
    out["lockOpen"] = entry.lock_open;
  }
  return out;
}

std::expected<std::vector<NotebookListEntry>, std::string> notebooks_with_counts(VaultSession& session) {
  return session.with_reader([&session](SqliteConnection& reader) -> std::expected<std::vector<NotebookListEntry>, std::string> {
    auto entries = read_notebook_rows(reader);
    if (!entries) return entries;
    for (auto& entry : *entries) {
      NotebookLockState state = load_notebook_record(session.vault_root, entry.id);
      // A lock that is not an object, or has no text `kind`, leaves the entry without lock fields,
      // so it is listed like an unlocked notebook. The row and its count are kept either way.
      if (!state.lock || !state.lock->is_object()) continue;
      const std::string* kind = json_string_member(*state.lock, "kind");
      if (!kind) continue;
      entry.lock_kind = *kind;
      entry.lock_open = notebook_lock_open(session, entry.id);
    }
    return entries;
  });
}

// Reads the record anew on each call and keeps no result, so the answer holds for this moment
// only. No lock entry, no usable fingerprint and a failed unwrap all give false, with no way to
// tell them apart.
bool notebook_lock_open(VaultSession& session, std::string_view notebook_id) {
  NotebookLockState state = load_notebook_record(session.vault_root, notebook_id);
  if (!state.lock) return false;
  auto fingerprint = public_key_fingerprint(*state.lock);
  if (!fingerprint) return false;
  // The key leaves scope, and is wiped, at once: only whether it unwraps matters here.
  return unlock_notebook_key(session.vault_root, notebook_id, *fingerprint).has_value();
}

bool notebook_has_lock(VaultSession& session, std::string_view notebook_id) {
  NotebookLockState state = load_notebook_record(session.vault_root, notebook_id);
  // Retired entries count even when there is no current lock, since notes may still be sealed
  // under an old key. Deletion uses this to decide whether the scan of all notes is needed.
  return state.lock.has_value() || !state.retired.empty();
}

int64_t count_notes_sealed_by_notebook(VaultSession& session, std::string_view notebook_id) {
  std::vector<std::string> ids = vault_note_entries(session.vault_root);
  // The callbacks may run at the same time, so the shared total has to be atomic; everything else
  // they use is only read.
  std::atomic<int64_t> sealed{0};
  const Path& vault = session.vault_root;
  parallel_for(ids.size(), [&](size_t i) {
    auto note = read_note_json(vault, ids[i]);
    if (note && sealed_with_notebook_key(*note, notebook_id)) sealed.fetch_add(1);
  });
  return sealed.load();
}

// The cheap checks of id and file come first, so a bad or unknown id costs no catch-up. The record
// is removed only after both counts are zero, and any error on the way there leaves it in place.
std::expected<void, std::string> delete_notebook(VaultSession& session, std::string_view id) {
  auto path = meta_record_path(session.vault_root, RecordKind::Notebooks, id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // With the error_code overload a failed lookup returns false instead of throwing, so a path that
  // cannot be examined is also reported as not found.
  if (!std::filesystem::exists(*path, ec)) return std::unexpected("notebook " + std::string(id) + " not found");
  // Must come before the count below, which sees only the index: a note file added since the last
  // catch-up would otherwise be missed and the notebook taken for empty.
  if (auto r = catch_up_index(session); !r) return std::unexpected(r.error());

  auto counted = session.with_reader([id](SqliteConnection& reader) -> std::expected<int64_t, std::string> {
    // Unlike the listing query, this has no filter on deletion, so trashed notes block the
    // removal. A notebook with 3 live and 2 trashed notes is listed with 3 but refused here with
    // 5.
    auto stmt = reader.prepare("SELECT count(*) FROM notes WHERE notebook = ?");
    if (!stmt) return std::unexpected(sql_error_text("notebook_delete", stmt.error()));
    stmt->bind_text(1, id);
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error_text("notebook_delete", row.error()));
    return *row ? stmt->column_int64(0) : 0;
  });
  if (!counted) return std::unexpected(counted.error());
  const int64_t count = *counted;
  if (count > 0)
    return std::unexpected("notebook " + std::string(id) + " is not empty: " + std::to_string(count) +
                           " notes (including trash), move or delete them");
  // The count above goes by the notebook a note is filed in, while this one goes by the key that
  // sealed it. A note filed elsewhere can still name this notebook in its lock, and would pass the
  // first check unnoticed.
  if (notebook_has_lock(session, id)) {
    int64_t sealed = count_notes_sealed_by_notebook(session, id);
    if (sealed > 0)
      return std::unexpected(std::to_string(sealed) +
                             " notes are encrypted with the key of this notebook; open them with its password and "
                             "move them, then delete the notebook");
  }
  if (auto r = remove_meta_record(session.vault_root, RecordKind::Notebooks, id); !r) return r;
  return request_meta_mirror(session);
}

}  // namespace orvik
