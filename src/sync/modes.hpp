// Notebook sync modes: "full" (notes and attachments live on this device) or "catalog" (only the
// note's catalog row does). Per-notebook rows in `nb_mode`, the default in kv "default_mode". The
// modes are this device's own choice: no other device sees them.
//
// The readers take the sync database connection; the caller holds the engine's database mutex.
// The engine-level operations below take the locks they need themselves.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/download.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace orvik {

struct SyncEngine;
struct VaultSession;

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

// The notes that have a file here ("SELECT id, notebook FROM notes WHERE rel_path IS NOT NULL" of
// the index, read under the session's reader lock) of notebook `notebook`, or of every notebook
// for "*", whose notebook resolves to catalog mode; in the query's order. Error: "notes: <error>".
std::expected<std::vector<std::string>, std::string> local_catalog_note_ids(VaultSession& session,
                                                                            const NotebookModes& modes,
                                                                            std::string_view notebook);

// {"default": "full" | "catalog", "modes": {<notebook id>: <mode>, ...}}, notebooks in byte order.
OrderedJson notebook_modes_json(const NotebookModes& modes);

// The engine's modes as they stand, under its database mutex.
NotebookModes load_engine_notebook_modes(SyncEngine& engine);

// Sets the mode of a notebook ("*": the default); `mode` must be exactly "full" or "catalog"
// ("mode <mode>: expected full or catalog"). The notebook is stored as given, unchecked. "full"
// asks the worker for its full-notes pass and answers zero counts; "catalog" removes at once the
// local copies of the notebook's notes that hold nothing unsent (remove_local_notes). Errors: "kv:
// <error>", "nb_mode: <error>" (nothing written), then those of local_catalog_note_ids and
// remove_local_notes (after the mode was written).
std::expected<LocalRemoval, std::string> set_notebook_mode(SyncEngine& engine, std::string_view notebook,
                                                           std::string_view mode);

}  // namespace orvik
