/*
 * Stores and resolves whether a notebook's notes are kept here in full or only as catalog rows. A
 * caller loads the rows and the default into one snapshot and then resolves notebook after
 * notebook from it without going back to the database. A change is written first; after that
 * "full" only wakes the worker, while "catalog" loads a fresh snapshot, picks the affected notes
 * from the index and hands them to the removal.
 */
#include "sync/modes.hpp"

#include <mutex>

#include "sync/db.hpp"
#include "sync/engine.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

// A column that holds text; numbers and blobs are not read as text here.
std::optional<std::string> modes_text_column(SqliteStatement& stmt, int column) {
  // SQLite would convert a number to text when asked for it, so the stored type is checked before
  // the value is read.
  if (sqlite3_column_type(stmt.handle(), column) != SQLITE_TEXT) return std::nullopt;
  return stmt.column_text(column);
}

}  // namespace

NotebookModes load_notebook_modes(SqliteConnection& db) {
  NotebookModes modes;
  if (auto stmt = db.prepare("SELECT notebook, mode FROM nb_mode")) {
    for (;;) {
      // A failed step ends the loop just as the last row does, and the rows read up to then stay
      // in force.
      auto row = stmt->step();
      if (!row || !*row) break;
      auto notebook = modes_text_column(*stmt, 0);
      auto mode = modes_text_column(*stmt, 1);
      if (!notebook || !mode) continue;
      if (*mode == "full") modes.catalog[*notebook] = false;
      else if (*mode == "catalog") modes.catalog[*notebook] = true;
    }
  }
  // An absent value compares unequal to "catalog", as does any other text, so the default is then
  // full.
  modes.default_catalog = sync_kv_get(db, "default_mode") == std::optional<std::string>("catalog");
  return modes;
}

bool is_catalog_notebook(const NotebookModes& modes, const std::optional<std::string>& notebook) {
  if (!notebook || modes.catalog.empty()) return modes.default_catalog;
  auto it = modes.catalog.find(*notebook);
  // A notebook's own row wins in both directions: with the default at catalog, a notebook stored
  // as "full" still answers false.
  return it != modes.catalog.end() ? it->second : modes.default_catalog;
}

std::expected<std::vector<std::string>, std::string> local_catalog_note_ids(VaultSession& session,
                                                                            const NotebookModes& modes,
                                                                            std::string_view notebook) {
  return session.with_reader([&](SqliteConnection& reader) -> std::expected<std::vector<std::string>, std::string> {
    std::vector<std::string> ids;
    auto stmt = reader.prepare("SELECT id, notebook FROM notes WHERE rel_path IS NOT NULL");
    if (!stmt) return std::unexpected(sql_error_text("notes", stmt.error()));
    for (;;) {
      auto row = stmt->step();
      // Unlike the loader above, a failed step is an error here, so that a partial list is not
      // taken for the whole one.
      if (!row) return std::unexpected(sql_error_text("notes", row.error()));
      if (!*row) break;
      auto id = modes_text_column(*stmt, 0);
      if (!id) continue;
      const auto note_notebook = modes_text_column(*stmt, 1);
      // A note whose notebook is NULL equals no named notebook, so it is looked at only for "*".
      if (notebook != "*" && note_notebook != std::optional<std::string>(notebook)) continue;
      // The mode is resolved for each note even when one notebook was asked for. With "*", this
      // leaves out the notes of notebooks that have their own "full" row.
      if (is_catalog_notebook(modes, note_notebook)) ids.push_back(std::move(*id));
    }
    return ids;
  });
}

OrderedJson notebook_modes_json(const NotebookModes& modes) {
  auto mode_text = [](bool catalog) { return catalog ? "catalog" : "full"; };
  OrderedJson by_notebook = OrderedJson::object();
  for (const auto& [notebook, catalog] : modes.catalog) by_notebook[notebook] = mode_text(catalog);
  OrderedJson out = OrderedJson::object();
  out["default"] = mode_text(modes.default_catalog);
  out["modes"] = std::move(by_notebook);
  return out;
}

NotebookModes load_engine_notebook_modes(SyncEngine& engine) {
  std::lock_guard lock(engine.db_mutex);
  return load_notebook_modes(engine.db);
}

std::expected<LocalRemoval, std::string> set_notebook_mode(SyncEngine& engine, std::string_view notebook,
                                                           std::string_view mode) {
  if (mode != "full" && mode != "catalog")
    return std::unexpected("mode " + std::string(mode) + ": expected full or catalog");
  {
    // The lock covers the write alone. It must be released before load_engine_notebook_modes
    // below, which locks the same mutex.
    std::lock_guard lock(engine.db_mutex);
    if (notebook == "*") {
      if (auto set = sync_kv_set(engine.db, "default_mode", mode); !set) return std::unexpected(set.error());
    } else {
      auto stmt = engine.db.prepare("INSERT OR REPLACE INTO nb_mode(notebook, mode) VALUES(?,?)");
      if (!stmt) return std::unexpected(sql_error_text("nb_mode", stmt.error()));
      stmt->bind_text(1, notebook);
      stmt->bind_text(2, mode);
      if (auto ran = stmt->run(); !ran) return std::unexpected(sql_error_text("nb_mode", ran.error()));
    }
  }
  if (mode == "full") {
    // Downloading is the worker's: its next cycle fetches the catalog's notes that now resolve to full.
    std::lock_guard lock(engine.wake_mutex);
    // Both flags are set under the wake mutex before the notify, so a worker that tests them under
    // that mutex cannot miss the request between its test and its wait.
    engine.modes_requested = true;
    engine.woken = true;
    engine.wake_cv.notify_all();
    return LocalRemoval{};
  }
  // The modes are loaded again after the write, so the list is resolved with the new mode and not
  // with the one it replaced.
  auto ids = local_catalog_note_ids(*engine.vault, load_engine_notebook_modes(engine), notebook);
  if (!ids) return std::unexpected(ids.error());
  return remove_local_notes(engine, *ids);
}

std::optional<std::string> FullModeRows::next() {
  // Each call goes on from where the statement stands and steps past skipped rows until one
  // qualifies, so the caller must not step or reset the statement in between.
  for (;;) {
    auto row = rows_.step();
    if (!row || !*row) return std::nullopt;
    auto id = modes_text_column(rows_, 0);
    if (!id) continue;
    if (!is_catalog_notebook(modes_, modes_text_column(rows_, 1))) return id;
  }
}

}  // namespace orvik
