// New note files written as one group: each by the atomic write rule, with the flushes shared.
//
// The files of a group are written and flushed to the device side by side, then renamed into place
// one after another in the group's order, then each folder they went into (and the folder above
// each folder made for them) is flushed once. When the call returns, every file it counts as
// written is whole on the device under its name, as after write_json_file; the device's waits
// overlap instead of following one another.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace orvik {

struct NewNotesWritten {
  size_t written = 0;                // the first `written` records are in place
  std::optional<std::string> error;  // why the record after them (or a folder flush) failed
};

// Writes each record (its "id" naming its folder, rendered as write_json_file renders it) as a new
// note.json of `vault`, and releases the blob holds of each written one, as the note writer does.
// The caller holds the note write lock and has made sure no record's file exists. A record that
// cannot be written stops the group there: the records before it are written, it and those after
// it are not, and no temporary file is left. Errors: those of the note writer's path ("note has no
// id", the vault marker, the note id's) and of write_file_atomic. When a folder flush fails after
// the renames, every file is in place and counted, and the error names the first file of that
// folder, as write_file_atomic does.
NewNotesWritten write_new_note_files(const std::filesystem::path& vault, const std::vector<const Json*>& records);

}  // namespace orvik
