#include "sync/modes.hpp"

#include "sync/db.hpp"

namespace orvik {
namespace {

// A column that holds text; numbers and blobs are not read as text here.
std::optional<std::string> text_column(SqliteStatement& stmt, int column) {
  if (sqlite3_column_type(stmt.handle(), column) != SQLITE_TEXT) return std::nullopt;
  return stmt.column_text(column);
}

}  // namespace

NotebookModes load_notebook_modes(SqliteConnection& db) {
  NotebookModes modes;
  if (auto stmt = db.prepare("SELECT notebook, mode FROM nb_mode")) {
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      auto notebook = text_column(*stmt, 0);
      auto mode = text_column(*stmt, 1);
      if (!notebook || !mode) continue;
      if (*mode == "full") modes.catalog[*notebook] = false;
      else if (*mode == "catalog") modes.catalog[*notebook] = true;
    }
  }
  modes.default_catalog = sync_kv_get(db, "default_mode") == std::optional<std::string>("catalog");
  return modes;
}

bool is_catalog_notebook(const NotebookModes& modes, const std::optional<std::string>& notebook) {
  if (!notebook || modes.catalog.empty()) return modes.default_catalog;
  auto it = modes.catalog.find(*notebook);
  return it != modes.catalog.end() ? it->second : modes.default_catalog;
}

std::optional<std::string> FullModeRows::next() {
  for (;;) {
    auto row = rows_.step();
    if (!row || !*row) return std::nullopt;
    auto id = text_column(rows_, 0);
    if (!id) continue;
    if (!is_catalog_notebook(modes_, text_column(rows_, 1))) return id;
  }
}

}  // namespace orvik
