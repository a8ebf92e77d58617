// Which attachment names the vault's note files still mention: the question asked before a file
// that may be the only copy of an attachment is deleted.
//
// Thread-safe; takes no lock. Reads files without the note write lock, so a caller that deletes
// on the strength of the answer registers a folder sweep first when writers may be running.
#pragma once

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

}  // namespace orvik
