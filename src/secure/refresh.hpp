// Bringing an opened encrypted notebook up to date with its folder, reading single notes, folding
// cloud conflict copies of note files, and wiping decrypted content.
//
// The folder may change behind the program's back (a cloud folder, the sync engine), always by
// whole-file replacement, so a refresh compares file stamps (nanosecond modification time and size)
// and decrypts only the files whose stamp changed: an unchanged notebook costs one listing of
// `notes/` and one stat per file. Callers hold the encrypted-notebook session's lock.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "secure/session.hpp"
#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik {

// The refresh: reads the notes that changed, drops the ones whose file went (only after a listing
// that read every entry), folds conflict copies of notes, reads tags.json when it changed and folds
// its conflict copies. Reports nothing to the caller: what it finds goes into the notebook's fields
// and to "[secure]" diagnostic lines (an unreadable file is reported once, until its stamp changes).
void open_secure_notebook(const Path& vault, std::string_view notebook_id, OpenedNotebook& notebook);

// Reads one note file afresh and keeps the notebook's picture in step: the note, nothing when its
// file does not exist (the note leaves memory), or the error ("<nb>/<id>: the file does not read:
// <kind>" for a failing stat, and those of `secure_note_path` and `parse_secure_note_file`).
std::expected<std::optional<Json>, std::string> read_secure_note_file(const Path& vault, std::string_view notebook_id,
                                                                     OpenedNotebook& notebook,
                                                                     std::string_view note_id);

// Overwrites the bytes of every string value of the value, at any depth, with zeros and empties
// them. Object keys are not wiped.
void wipe_json_strings(Json& value);

// The text with every run of 64 or more hex digits replaced by "<sha>", for diagnostic lines.
std::string redact_hashes(std::string_view text);

// The id a conflict copy of note `note_id` becomes: a version-4-shaped UUID derived from the
// notebook, the note and the copy's exact bytes, so every device folding the same copy makes the
// same note and a repeated fold makes no second one.
std::string conflict_copy_id(std::string_view notebook_id, std::string_view note_id, std::string_view copy_bytes);

// The title of a conflict copy: the trimmed title with " (conflict copy)" appended unless it ends
// with "(conflict copy)" already.
std::string conflict_copy_title(const Json& note);

// A file name of the notes folder made by a cloud folder for a conflicting copy; its note id is the
// part before the first ".".
bool is_note_conflict_copy(std::string_view name);

// Test seam: entries of a notes folder listing for which the function answers true count as
// entries that failed to read. Pass nullptr to end it.
void set_secure_listing_fault_for_testing(std::function<bool(std::string_view name)> fault);

}  // namespace orvik
