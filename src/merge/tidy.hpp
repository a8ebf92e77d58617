// The tidy pass over the vault's small record folders: cloud-folder conflict copies of notebook,
// tag, saved-search, favorite and setting records are folded away, then twin notebooks and tags
// are merged (merge/twins.hpp).
//
// Nothing is asked of the user and nothing is answered: what the pass does goes to standard error
// as "[twins]" lines. A copy leaves the vault only once what it alone held is safe: a notebook's
// lock keys written back into the record and `vault.json`, the Telegram receiver taken into the
// main record, Telegram settings copies stored on this device outside the vault. A copy that
// cannot be treated stays for the next pass; one failing copy never stops the others.
//
// Locks: none of its own. `vault_json_lock()` is held only around the read-change-write of
// `vault.json`; the writers used take theirs. Two passes may run at once: every step is
// idempotent (removed copies are gone, kept copies are recognised by their bytes).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik {

struct VaultSession;

// The tidy pass: fold_conflict_copies, then merge_twins. Runs on a thread of its own when a vault
// opens and on the sync worker's thread after a pull that changed records. Never fails.
void run_twins_pass(VaultSession& session);

// Folds the conflict copies of `notebooks`, `tags`, `searches`, `favorites` and `settings`, in
// that order; each folder's copies are listed whole before the first is treated.
void fold_conflict_copies(VaultSession& session);

// Stores the bytes of `copy` in <data_dir>/conflict-copies/settings (folders 0700, the file 0600
// from its first byte) under the copy's file name, or "<name>.<n>" when another file holds that
// name. A file there with the same bytes means the copy is stored already: nothing is written.
// Does not touch the copy. Errors: "read <path>: <reason>", "no data directory",
// "create <folder>: <reason>", "chmod <folder>: <reason>", "bad conflict copy name",
// "writing <path>: <reason>".
std::expected<void, std::string> keep_copy_on_device(const Path& data_dir, const Path& copy);

// Writes a notebook's lock data into its record (`lock`, `lockRetired`; each removed when there is
// none) and into `vault.json`'s "notebookLocks"/<id> (`lock` or null, `lockRetired` possibly
// empty). Errors: "invalid id: <id>", "notebook not found", "notebook must be an object",
// "vault.json must be an object", and those of the JSON reader and writer.
std::expected<void, std::string> rewrite_notebook_lock(const Path& vault, std::string_view notebook_id,
                                                       const std::optional<Json>& lock,
                                                       const std::vector<Json>& retired);

}  // namespace orvik
