// Which attachment names the vault's note files still mention, the question asked before a file
// that may be the only copy of an attachment is deleted, and the scrub that removes what a lock
// left readable: plaintext attachment files only the locked note used, sealed files of an earlier
// lock that nothing mentions, and kept copies in the vault's ".stversions" folder.
//
// Thread-safe. `list_note_folder_files` and the mention collectors take no lock and read files
// without the note write lock; `scrub_plaintext_copies` closes that gap for the sealed files with a
// folder sweep and a last scan under the note write lock (the caller must not hold it).
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vault/paths.hpp"

namespace orvik {

// The names among `names` whose 64 characters occur anywhere in the files of the note folders
// <vault>/notes/<shard>/<id>/: every file directly in a note folder and every entry of its
// `history` folder, except the files of the note `excluded_note_id` (none when empty), whose
// `note.json` and history are passed over. Folders and files that cannot be listed or read are
// skipped; an unlistable `notes` folder gives an empty set.
std::set<std::string> list_note_folder_files(const Path& vault, const std::vector<std::string>& names,
                                             std::string_view excluded_note_id = {});

// Adds to `found` each candidate that occurs in the bytes as a whole run of exactly 64 characters
// of 0-9 and a-f (part of a longer hex run does not count).
void collect_mentions_in_bytes(std::string_view bytes, const std::set<std::string>& candidates,
                               std::set<std::string>& found);

// `collect_mentions_in_bytes` over every file below `folder` (links not followed). A missing folder
// finds nothing. Errors: "<path>: <system message>" for a folder that cannot be looked up or a file
// that cannot be read, or the walk's message; the caller must then trust nothing of `found`.
std::expected<void, std::string> collect_mentions_in_tree(const Path& folder, const std::set<std::string>& candidates,
                                                          std::set<std::string>& found);

// After note `note_id` was locked or unlocked: removes each plaintext attachment no other note's
// files mention (anywhere in their bytes), and each stale sealed file that no note file at all
// mentions as a whole name, unless a writer holds it. The stale part is all or nothing: when any
// note file cannot be read, no sealed file is removed and "[note-lock] encrypted files kept:
// <error>" is written. Invalid names are ignored. Reports nothing to its caller.
void scrub_plaintext_copies(const Path& vault, const std::vector<std::string>& plaintext_names,
                            const std::vector<std::string>& stale_names, std::string_view note_id);

// Removes what a file-synchronisation tool kept of the note in `<vault>/.stversions`: the copy of
// the note's folder and every kept version of the listed attachments. Failures are ignored; a
// vault without ".stversions" is left alone.
void purge_stversions_copies(const Path& vault, std::string_view note_id, const std::vector<std::string>& names);

// After note `note_id` was locked for the first time (or a sync brought copies beside a locked
// note): wipes the note's history and seals each plaintext conflict copy in its folder
// ("note.conflict-*.json", "note.sync-conflict-*.json") with a fresh key of the note's kind, then
// scrubs what the copies and the history named. A copy that cannot be sealed stays, with
// "[notebook-lock] <id>: conflict copy: <error>" or "[notebook-lock] <id>: an open conflict copy
// stays, there is no key to seal it without a password". Reports nothing to its caller.
void seal_note_conflict_copies(const Path& vault, std::string_view note_id);

}  // namespace orvik
