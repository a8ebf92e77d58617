// Committing the notes of an ENEX import: the page turns each exported note into a finished note
// record and hands them over in batches; they are written into the open vault as new notes, then
// indexed and their pictures and PDFs queued for text extraction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace orvik {

struct VaultSession;

// The deepest nesting a record may have (the record itself is level 1).
inline constexpr size_t kEnexNoteMaxDepth = 100;

// The deepest nesting of arrays and objects in `value`: the value itself counts 1 when it is an
// array or object, each array or object inside it one more; a scalar alone is 0. Walks with its own
// stack, so a deep record cannot exhaust the thread's. Counts no further than `limit` + 1.
size_t json_nesting_depth(const Json& value, size_t limit);

// A UUID written in lower case: 32 hexadecimal digits, or the hyphenated 8-4-4-4-12 form.
bool is_lower_case_uuid(std::string_view id);

// Writes the records as new notes and answers their ids in order.
//
// First every record is checked, before anything is written: nested deeper than 100 levels ("note
// too deeply nested: <title>"), or naming an encrypted notebook ("encrypted notebooks take notes
// only with Move to notebook") or one the earlier version encrypted ("notes cannot be moved into a
// notebook encrypted by an earlier version"). Then each record in turn: it must be an object ("note
// must be an object"); its id is its own text `id` or a fresh random UUID, and must be a lower-case
// UUID ("invalid note id: <id>"); a note of that id must not exist ("note <id> already exists",
// tested and written under the note write lock); `id`, `format`, `v` and a missing `deletedAt`
// (null) are set, the target notebook checked once more, and the record written as given. Last the
// written notes are indexed and, when the vault's attachment queue serves this opening, their
// pictures and PDFs without extracted text are queued whatever their dates.
//
// A failure while writing still indexes and queues the notes written before it, then answers that
// failure: they are in the vault, so they must be found in the list and by the duplicate check of
// the next import. Takes the note write lock per note, then the session's index and read locks.
// Blocking.
std::expected<std::vector<std::string>, std::string> commit_enex_notes(VaultSession& vault, std::vector<Json> notes);

// What the commits of this process have spent so far on each step, in microseconds: writing the
// note files (checks and flushes included), indexing them, and queueing their attachments. Read
// by the benchmark to split an import's commit time.
struct EnexCommitStages {
  int64_t files_us = 0;
  int64_t index_us = 0;
  int64_t queue_us = 0;
};
EnexCommitStages enex_commit_stages();

}  // namespace orvik
