// Records of lock scrubs still owed. A lock writes one before it replaces `note.json` and removes
// it once the note's plaintext traces (history, attachment files, kept copies, index rows) are
// gone, so that a run ended in between leaves the record for the next vault open to finish.
//
// The records live beside the vault's index file in "<index file>.scrub/", one file per lock:
// "<32 hex digits>.json" holding {"copies", "first", "id", "plaintext", "stale"}. They name attachment files
// by their hashes only and never leave this device.
//
// Thread-safe: each record is written once by its own lock and removed by whoever finishes it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vault/paths.hpp"

namespace orvik {

struct OwedScrub {
  Path file;
  std::string note_id;
  std::vector<std::string> plaintext;  // plaintext attachment names the lock leaves behind
  std::vector<std::string> stale;      // sealed names of an earlier lock it no longer uses
  std::vector<std::string> copies;     // attachment names whose copies in the caches folder go
  bool first_lock = false;
};

// "<index file>.scrub" (appended to the file name, same folder).
Path owed_scrub_folder(const Path& index_path);

// Writes a new record, flushed with its folder, 0600. Answers its path. Errors: "mkdir <folder>:
// <error>" and those of the atomic writer.
std::expected<Path, std::string> record_owed_scrub(const Path& index_path, std::string_view note_id,
                                                   const std::vector<std::string>& plaintext,
                                                   const std::vector<std::string>& stale,
                                                   const std::vector<std::string>& copies, bool first_lock);

// Removes a finished record. Failures are logged ("[note-lock] scrub record <path>: <error>").
void remove_owed_scrub(const Path& record);

// The records in the folder, oldest name order. A file that does not read as a record is logged
// and removed (its note is then left as it is); temporary files of an interrupted write are
// passed over.
std::vector<OwedScrub> list_owed_scrubs(const Path& index_path);

}  // namespace orvik
