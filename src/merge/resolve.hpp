// Settling one conflict copy of a note by the side the user chose: this device's version (the
// note) or the other one (the copy). With neither version locked the losing text becomes a history
// slot of the note; with either locked no plaintext stays behind: the losing version goes into
// Trash as a locked note of its own (merge/locked_side.hpp) and the copy goes with its plaintext
// traces.
//
// Runs on the caller's thread (the blocking pool). Only the locked take of a locked copy takes the
// note write lock itself, around its last re-read and the write; the note writers it calls take it
// inside. The index rows are deleted under the session's index lock after that. The caller holds
// no lock.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/secure_buffer.hpp"

namespace orvik {

struct VaultSession;

// Settles the note copy whose full path text is exactly `path` (as the conflict detail gave it; a
// path the caller sends is only compared, never opened). `take` takes the copy's version; the
// password (nullptr: none) opens a losing locked version whose key the session lacks;
// `allow_lost` lets its Trash copy go ahead without attachments missing here. Answers
// {"noteId"} for a plain conflict, {"damaged", "noteId"} for a locked one. Errors: "this conflict
// copy is gone", the read errors of the copy and the note, "note must be an object", those of
// save_note, retire_conflict_copy, locked_conflict_side, write_note, lock_note and
// on_notes_changed, "This note changed meanwhile. Nothing was changed, try again." (a locked
// conflict whose note changed since the first read), "no id", "this note is encrypted; enter the password
// to open it", "remove <copy>: <error>". Steps done before a failure stay done.
std::expected<Json, std::string> resolve_conflict(VaultSession& vault, std::string_view path, bool take,
                                                  const SecureBytes* password, bool allow_lost);

// For tests: runs after the command's first read of the copy and the note (nullptr: nothing), so
// that a save landing in between can be shown.
void set_resolve_after_first_read_for_testing(std::function<void()> hook);

}  // namespace orvik
