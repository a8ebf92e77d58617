// Saving a note as the user sees it, and what follows every note write: the notes layer routes a
// record into an open encrypted notebook, through the note lock (which encrypts it) or to the plain
// writer (vault/writers.hpp), then reindexes the notes it wrote.
//
// Lock order: the note write lock (vault/writers.hpp) is released before the session's writer
// lock is taken.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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

// save_note of a plain note, written only over the version its caller read: under the note write
// lock the stored record must still be a plain note whose `updated` is the integer `read_updated`.
// Otherwise nothing is written and the answer is nothing, so an edit that arrived in between is
// kept. A note that save_note would route elsewhere (an encrypted notebook, a note lock, a
// notebook locked by an earlier version) is left alone the same way. Blocking.
std::expected<std::optional<Json>, std::string> save_note_over(VaultSession& vault, Json note, int64_t read_updated);

// After notes were written: rewrites their index rows under the session's index lock, then seals
// those of locked notebooks. `records`, when given, holds per id the record just written (or
// nullptr), indexed from memory instead of read back. Errors: those of the reindex (nothing is
// sealed then).
std::expected<void, std::string> on_notes_changed(VaultSession& vault, const std::vector<std::string>& ids,
                                                  const std::vector<const Json*>& records = {});

}  // namespace orvik
