// Reading one note for the note pane, whatever kind of note it is: a plain note file, a locked
// note (opened when its key is at hand, else answered sealed with its lock kind), a note inside an
// encrypted notebook (only while that notebook is open), or a note the index lists but whose file
// is not on this device.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace orvik {

struct VaultSession;

// The `lockKind` text shown for a stored locked note whose key is not at hand: "own",
// "universal", "legacy", "notebook"; "own" for a lock of no known kind.
std::string lock_kind_text(const Json& record);

// The note as the pane shows it; resource metadata completed in memory (the file is never
// rewritten). A note whose file is absent (or whose id names no note folder) is marked remote in
// the index (its `rel_path` cleared, under the session's index lock) and answers "note is not on
// this device". Errors: "SECURE_LOCKED:<notebook id>", "note not found: <id>", "reading <path>:
// <error>", "parsing <path>: <error>", those of opening a locked note. A read of 100 ms or more
// writes "[time] note_get <id> <ms> ms" to standard output. Blocking.
std::expected<Json, std::string> get_note(VaultSession& vault, std::string_view id);

}  // namespace orvik
