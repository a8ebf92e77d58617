// A notebook's lock keys as the vault holds them: the record's `lock` and `lockRetired`, with keys
// that survive only in a cloud-folder conflict copy of the record or in `vault.json`
// (`notebookLocks`) gathered back into the record.
//
// Keys only ever join here: a lost `lock` comes back from `vault.json`, other keys join
// `lockRetired`; nothing is removed or replaced (the note-lock component does that). Entries are
// whole JSON values identified by their public-key fingerprint (vault/key_entries.hpp).
// Thread-safe; the conflict-copy name cache has its own mutex, held while a folder is listed.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "vault/key_entries.hpp"  // notebook_lock_entries, merge_notebook_lock_entries
#include "vault/paths.hpp"

namespace orvik {

struct NotebookLockState {
  std::optional<Json> lock;
  std::vector<Json> retired;
};

// The notebook's lock and retired keys. Writes the record back (leaving its other keys, `updated`
// included, as they were) when it regained a lock or retired keys, with the line "[notebook-lock]
// keys of <id> restored from vault.json" on standard error. Never fails: an invalid id answers the
// empty state; unreadable files only mean their keys are missing; a failed write-back is silent.
NotebookLockState load_notebook_record(const Path& vault, std::string_view notebook_id);

}  // namespace orvik
