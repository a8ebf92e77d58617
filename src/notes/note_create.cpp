/*
 * Settles which notebook a new note belongs to, then either hands the work to the secure notebook
 * code or builds, checks, writes and indexes a plain record. The default notebook comes from the
 * index, while its lock is judged from the notebook record under the vault root. The lock check
 * runs before the write, so a refused note leaves no file behind.
 */
#include "notes/note_create.hpp"

#include <mutex>

#include "notelock/note_access.hpp"
#include "notelock/secure_notebooks.hpp"
#include "vault/note_record.hpp"
#include "notelock/notebook_lock.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"
#include "notes/note_save.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

constexpr const char* kNoNotebooksText = "there are no notebooks";

}  // namespace

std::expected<std::string, std::string> first_notebook_id(VaultSession& vault) {
  return vault.with_reader([&](SqliteConnection& reader) -> std::expected<std::string, std::string> {
    auto stmt = reader.cached("SELECT id FROM notebooks ORDER BY name COLLATE UNICASE LIMIT 1");
    if (!stmt) return std::unexpected(kNoNotebooksText);
    auto row = (*stmt)->step();
    if (!row || !*row) return std::unexpected(kNoNotebooksText);
    // The type is tested before the read because SQLite converts a number to text on request: an
    // integer id 7 would otherwise come back as "7".
    if (sqlite3_column_type((*stmt)->handle(), 0) != SQLITE_TEXT) return std::unexpected(kNoNotebooksText);
    auto id = (*stmt)->column_text(0);
    if (!id) return std::unexpected(kNoNotebooksText);
    return *id;
  });
}

std::expected<void, std::string> check_note_target_notebook(VaultSession& vault, const Json& note) {
  const std::string* notebook = json_string_member(note, "notebook");
  if (!notebook || notebook->empty()) return {};
  auto locked = note.find("locked");
  if (locked != note.end() && locked->is_object()) return {};
  auto view = note.find("lockedView");
  // Only the boolean counts: a `lockedView` of 1 or "true" compares unequal and the lock check
  // below still applies.
  if (view != note.end() && *view == true) return {};
  if (!load_notebook_record(vault.vault_root, *notebook).lock) return {};
  return std::unexpected("notes cannot be moved into a notebook encrypted by an earlier version");
}

std::expected<Json, std::string> create_note(VaultSession& vault, const std::optional<std::string>& notebook) {
  std::string notebook_id;
  if (notebook && !notebook->empty()) {
    notebook_id = *notebook;
  } else {
    auto first = first_notebook_id(vault);
    if (!first) return std::unexpected(first.error());
    notebook_id = std::move(*first);
  }

  // Returns before the plain path, so a secure notebook's note never reaches the plain writer
  // below.
  if (is_secure_notebook(vault.vault_root, notebook_id)) {
    return create_secure_note(vault, notebook_id, new_note_record(notebook_id));
  }

  Json record = new_note_record(notebook_id);
  if (auto checked = check_note_target_notebook(vault, record); !checked) return std::unexpected(checked.error());
  if (auto written = write_note_locked(vault.vault_root, record); !written) return std::unexpected(written.error());
  auto id = json_note_id(record);
  if (!id) return std::unexpected(id.error());
  if (auto indexed = on_notes_changed(vault, {*id}); !indexed) return std::unexpected(indexed.error());
  return record;
}

}  // namespace orvik
