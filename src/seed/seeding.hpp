// Seeding a vault the user has just created: the start notebook, its tags and up to three sample
// notes, written from the seed text the front end sends, once per vault.
//
// Only a blank vault that ensure_vault_dir created in this run of the program and that carries no
// seed mark is seeded. The check and the new mark are made under vault_json_lock(), so of two
// seedings of one vault at most one goes on; the records are then written through the vault's own
// operations, not under that lock. Blocking; thread-safe.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "seed/seed_text.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {

// True when the vault was seeded; false when it was left alone (not created in this run, not
// blank, or already marked). Errors: those of validate_seed_text and decode_seed_images (nothing
// written then), "reading <path>: <error>", "vault.json is not an object", "vault.json lost the
// seed mark", and those of read_json_file, write_json_file, save_notebook_record, create_tag,
// put_blob and save_note. A failure after the mark is written leaves the incomplete mark and
// whatever was written: the vault is never seeded again.
std::expected<bool, std::string> seed_start(VaultSession& vault, const SeedText& text);

// Whether the vault folder holds nothing but `vault.json`, hidden entries (names beginning with
// ".") and the empty folders notes, blobs, notebooks, tags and searches (a missing one counts as
// empty). Error "reading <path>: <error>" when a folder cannot be listed.
std::expected<bool, std::string> is_blank_vault_folder(const Path& vault);

// Test hook, called with the note id just before each sample note is saved (seeding and
// relocalising); an error it answers is taken as the save's failure. nullptr removes it. Set it
// before the work starts.
using SeedSaveHook = std::function<std::expected<void, std::string>(std::string_view note_id)>;
void set_seed_save_hook_for_testing(SeedSaveHook hook);
// Calls the hook when one is set.
std::expected<void, std::string> run_seed_save_hook(std::string_view note_id);

// Waits until now_ms() is past `previous` (checking every millisecond, at most 50 ms), so that
// notes written one after another get increasing `updated` times when the clock allows.
void wait_past(std::optional<int64_t> previous);

}  // namespace orvik
