// Notebook sync modes: "full" (notes and attachments live on this device) or "catalog" (only the
// note's catalog row does). Per-notebook rows in `nb_mode`, the default in kv "default_mode".
//
// The readers take the sync database connection; the caller holds the engine's database mutex.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "util/sqlite.hpp"

namespace orvik {

struct NotebookModes {
  std::map<std::string, bool> catalog;  // notebook id -> in catalog mode
  bool default_catalog = false;
};

// Reads both; never fails: unreadable rows and modes other than exactly "full" or "catalog" are
// skipped, and a missing table gives the default for every notebook.
NotebookModes load_notebook_modes(SqliteConnection& db);

// No notebook or an empty map: the default; else the notebook's mode when it has one.
bool is_catalog_notebook(const NotebookModes& modes, const std::optional<std::string>& notebook);

// Hands out, one at a time, the note ids of a query's rows (note id, notebook id or NULL) whose
// notebook is not in catalog mode; rows that fail to read or have a NULL id are skipped. The
// statement and the modes must outlive the iterator.
class FullModeRows {
 public:
  FullModeRows(SqliteStatement& rows, const NotebookModes& modes) : rows_(rows), modes_(modes) {}
  // The next note id; nothing when the rows end (or a step fails).
  std::optional<std::string> next();

 private:
  SqliteStatement& rows_;
  const NotebookModes& modes_;
};

}  // namespace orvik
