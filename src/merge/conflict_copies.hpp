// Conflict copies: the second versions of a file that a cloud-synchronised folder or the sync
// engine writes beside it under a changed name. How they are found (in one folder, lazily, and
// across the whole vault), which note a copy belongs to, what a note copy's name tells about its
// device and time, and the two ways a settled copy leaves the vault: into its note's history, or
// discarded together with the attachments only it used.
//
// Nothing here takes a lock: the scans run while other threads write the vault (a file that
// vanishes between listing and reading is skipped like an unreadable one), and the settling
// operations touch only the copy, the note's history folder and the attachments handed to the
// scrub, never note.json. Everything runs on the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik {

// One conflict copy of a single-folder listing.
struct FolderCopy {
  Path path;         // the folder's path joined with the entry's name
  std::string stem;  // the entry's name (as UTF-8 text) up to, not including, its first "."
};

// The conflict copies of one open folder listing, read entry by entry: the next directory entry is
// read only when the caller asks for the next copy. Entries that cannot be read are skipped; the
// listing is not recursive. Not thread-safe; use from one thread.
class FolderConflictCopies {
 public:
  explicit FolderConflictCopies(std::filesystem::directory_iterator listing) : listing_(std::move(listing)) {}
  // The next copy, or nothing once the listing is done.
  std::optional<FolderCopy> next();

 private:
  std::filesystem::directory_iterator listing_;
  bool started_ = false;
};

// The lazy listing above over `listing` (an open folder listing; an empty iterator lists nothing).
FolderConflictCopies folder_conflict_copies(std::filesystem::directory_iterator listing);

// One conflict copy found by the vault-wide scan.
struct ConflictCopy {
  // The copy's full path as text (vault root joined with its path inside the vault); bytes that are
  // not UTF-8 are replaced by U+FFFD. What answers carry and what a page may send back to be
  // compared.
  std::string path;
  // The note the copy belongs to (conflict_copy_note_id); absent outside the note folders.
  std::optional<std::string> note_id;
  // The same path as the file system names it, for opening and deleting the copy.
  Path file;

  friend bool operator==(const ConflictCopy&, const ConflictCopy&) = default;
};

// Every conflict copy (file or folder) below the vault root, sorted by the UTF-8 bytes of `path`,
// then with an absent note id first. Left out, and not entered: `secure`, `blobs` and names
// beginning with "." directly below the root, and every folder named `history`. Symbolic links are
// never followed; a folder that is itself a copy is entered. Unreadable entries and folders are
// skipped silently. Reads directory entries only. Never fails.
std::vector<ConflictCopy> scan_conflict_copies(const Path& vault);

// The note that a path inside the vault ("/" separators) belongs to: "notes/<any>/<id>/<more>" with
// a valid record id (the shard is not compared with the id); nothing otherwise.
std::optional<std::string> conflict_copy_note_id(std::string_view rel_path);

// The copies of note files: the entries of scan_conflict_copies that have a note id and whose name
// begins with "note.conflict-", or begins with "note.sync-conflict-" and ends with ".json"; in the
// scan's order.
std::vector<ConflictCopy> note_conflict_copies(const Path& vault);

struct ConflictOrigin {
  std::string device;  // possibly empty
  int64_t at = 0;      // milliseconds since the epoch; 0 when the name tells no time
};

// The device and time that a note copy's name tells (its last path component):
// "note.sync-conflict-<yyyymmdd>-<hhmmss>-<device>.json" (a local time: when the clocks were turned
// back the earlier moment; a time that does not exist, or a date that does not, gives 0) and
// "note.conflict-<device>-<ms>.json" (a signed decimal that fits 64 bits, else 0). Any other name
// gives an empty device and 0. Reads the process's local time zone.
ConflictOrigin conflict_copy_origin(std::string_view copy_path);

// Moves a note copy into the history folder of note `note_id`: its bytes go unchanged into the slot
// named by the copy's "updated" (when its bytes, taken as they are, hold a JSON object whose
// "updated" is a positive integer), else by the time of its name (at least 1), counted up past slots
// holding other bytes; a slot already holding exactly these bytes is taken as it is. Then the copy
// is deleted and the deletion reported to the changed-path journal. A copy whose slot cannot be
// written stays. Errors: "read <copy>: <error>", "invalid note id: <id>", the errors of
// write_history_slot, "remove <copy>: <error>" (the slot then stays written; a second call finds it
// and only deletes).
std::expected<void, std::string> retire_conflict_copy(const Path& vault, std::string_view note_id, const Path& copy);

// Deletes a copy of (or beside) a locked note and reports the deletion, then scrubs the attachments
// that only the copy used (those of `copy_record` that `kept_record` does not use): a locked copy's
// as sealed files that no note file refers to any more, another copy's as plaintext attachments,
// followed by the folder-sync tool's kept versions of the note. Fails only with "remove <copy>:
// <error>" (nothing else is then done); what the scrub cannot remove stays. The caller must not hold
// the note write lock.
std::expected<void, std::string> discard_conflict_copy(const Path& vault, std::string_view note_id, const Path& copy,
                                                       const Json& copy_record, const Json& kept_record);

// The valid attachment names among `names` (64 characters of 0-9 and a-f) that no note file of the
// vault refers to any more (list_note_folder_files), in the order given, each once.
std::vector<std::string> unreferenced_blob_names(const Path& vault, const std::vector<std::string>& names);

}  // namespace orvik
