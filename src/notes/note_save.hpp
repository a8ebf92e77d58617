// Saving a note as the user sees it, and what follows every note write: the notes layer routes a
// record into an open encrypted notebook, through the note lock (which encrypts it) or to the plain
// writer (vault/writers.hpp), then reindexes the notes it wrote.
//
// Lock order: the note write lock (vault/writers.hpp) is released before the session's writer
// lock is taken.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace orvik {

struct VaultSession;

// Saves a record as the user sees it and answers the record now on disk. Refuses a stale write of
// a locked note ("the note changed after it was read; try again"); a plain note is written
// whatever happened to the file since it was read, its replaced version kept in history. Takes
// the note write lock and then, after releasing it, the session's index lock. Blocking.
std::expected<Json, std::string> save_note(VaultSession& vault, Json note);

// After notes were written: rewrites their index rows under the session's index lock, then seals
// those of locked notebooks. `records`, when given, holds per id the record just written (or
// nullptr), indexed from memory instead of read back. Errors: those of the reindex (nothing is
// sealed then).
std::expected<void, std::string> on_notes_changed(VaultSession& vault, const std::vector<std::string>& ids,
                                                  const std::vector<const Json*>& records = {});

}  // namespace orvik
