// The merged note: built in memory from the parsed source notes, and checked after it was saved
// against what the save gave back. Neither function touches a file; the merge that calls them
// holds the locks.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace orvik {

// The identity of one entry of a note's "resources": its "sha256" text, else "md5:" followed by its
// "md5" text ("md5:" alone for an entry with neither, or no object). Equal keys are one attachment.
std::string resource_key(const Json& resource);

// A new note record (fresh id, the first note's notebook) whose document holds, for each note in
// order, a level-2 heading with its title (`untitled` for a blank title) and the note's document
// content, notes separated by horizontal rules. Tags and resources are gathered once each, first
// comer first; "created" is the earliest integer creation time; "title" and "source" are the first
// note's. Nothing else of the notes reaches it. Error "fewer than two notes".
std::expected<Json, std::string> build_merged_note(const std::vector<Json>& notes, std::string_view untitled);

// Whether the note read back from disk (`saved`) is the record the save gave back (`stored`); the
// error is the first difference, as the text shown to the user. Values compare strictly (1 and 1.0
// differ); a member absent from both counts as equal.
std::expected<void, std::string> verify_merged_note(const Json& saved, const Json& stored);

}  // namespace orvik
