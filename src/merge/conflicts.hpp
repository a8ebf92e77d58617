// What the page sees of the note copies of the open vault: the list of every conflict copy, each
// note copy side by side with its note, and the tidy that settles the copies which differ from
// their note only in bookkeeping members. The commands run these on the blocking pool; none takes a
// lock (a note saved between the read and the settling of its copy is compared in its earlier
// form) and none stops a running sync.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik {

// The record without the members that only count versions ("created", "updated", "v", "id"), when
// it is an object; any other value unchanged.
Json comparable_note(const Json& record);

// One version of a note, summarised: {"locked", "text", "title", "updated"} in this order.
// "locked" is whether "locked" holds an object; "text" the document's plain text with white space
// folded, at most 300 characters; "title" the text title or ""; "updated" as stored, or null.
OrderedJson conflict_side_json(const Json& record);

// Every conflict copy of the vault: [{"noteId", "path"}], "noteId" null outside the note folders.
OrderedJson list_conflicts(const Path& vault);

// Each note copy whose file and whose note both read as JSON: {"at", "device", "mine", "noteId",
// "other", "path"}, "mine" the note and "other" the copy. Unreadable pairs are left out.
OrderedJson conflict_details(const Path& vault);

// Settles every note copy equal to its note under comparable_note and the strict equality (1 and
// 1.0 differ): discarded when the copy or the note is locked, else moved into the note's history.
// Pairs that do not read are passed over. Answers how many copies were settled; the first failing
// settling ends the run with its error (those settled before it stay settled).
std::expected<int64_t, std::string> tidy_conflicts(const Path& vault);

}  // namespace orvik
