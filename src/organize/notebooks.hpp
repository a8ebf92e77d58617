// Notebooks as the sidebar shows them (live-note counts and lock state) and their deletion. Saving
// a notebook is save_notebook_record (vault/meta_records.hpp).
//
// Listings and counts read the index on the session's read connection under `read_lock`; the
// catch-up and the mirror take `index_lock` themselves. No lock spans the emptiness checks of a
// deletion and the removal of its record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "vault/session.hpp"

namespace orvik {

struct NotebookListEntry {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> stack;
  int64_t count = 0;                     // notes not in the trash
  std::optional<std::string> lock_kind;  // the lock entry's `kind`, when it has a text one
  bool lock_open = false;                // meaningful only with lock_kind
};

// {id, name, stack, count} in that order, then {locked: true, lockKind, lockOpen} for a locked
// notebook.
OrderedJson notebook_list_entry_json(const NotebookListEntry& entry);

// Every notebook of the index, by name in UNICASE order, with its live-note count and lock state.
// Holds `read_lock` throughout, the reads of lock keys included. Error "notebooks: <error>".
std::expected<std::vector<NotebookListEntry>, std::string> notebooks_with_counts(VaultSession& session);

// Whether the notebook's lock entry names a 32-byte public key whose notebook key unwraps now. The
// key found is wiped at once.
bool notebook_lock_open(VaultSession& session, std::string_view notebook_id);

// Whether the notebook has a lock entry or retired lock entries.
bool notebook_has_lock(VaultSession& session, std::string_view notebook_id);

// The notes of the whole vault, trashed ones included, sealed with this notebook's key (lock kind
// "notebook" and `/locked/key/nb` equal to the id). Unreadable notes are passed over.
int64_t count_notes_sealed_by_notebook(VaultSession& session, std::string_view notebook_id);

// Deletes a notebook that holds no note, counting the trash, and none sealed with its key; then
// mirrors the records. Errors: "invalid id: <id>", "notebook <id> not found", the catch-up's,
// "notebook_delete: <error>", "notebook <id> is not empty: <n> notes (including trash), move or
// delete them", "<n> notes are encrypted with the key of this notebook; open them with its
// password and move them, then delete the notebook", "deleting <path>: <error>", the mirror's.
std::expected<void, std::string> delete_notebook(VaultSession& session, std::string_view id);

}  // namespace orvik
