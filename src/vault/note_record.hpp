// The note record (`note.json`) and its history.
//
// A note lives in <vault>/notes/<first two characters of id>/<id>/note.json. Every replaced
// version of that file is kept byte for byte in the note folder's `history` folder as "<n>.json",
// n normally being the replaced version's `updated` time in milliseconds. No other list of
// versions exists. Slot files are written once and never rewritten in place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;

// The record of a new empty note in `notebook_id`: 13 keys (format, v, id, title, notebook, tags,
// created, updated, deletedAt, source, doc, resources, evernote), a fresh random id, created and
// updated both now. Nothing is written.
Json new_note_record(std::string_view notebook_id);

// Completes `md5`, `width` and `height` of the note's `resources` entries in place from the
// stored attachment files. Never fails: what cannot be read is left as it was.
void fill_resource_meta(const Path& vault, Json& note);

// The pixel size of a stored image attachment, read from at most its first 65536 bytes; nothing
// when the name is not an attachment name, the file cannot be opened or the header gives no size.
std::optional<std::pair<uint32_t, uint32_t>> stored_image_size(const Path& vault, std::string_view sha);

// Writes `bytes` into a free history slot of `folder`, starting at number n, and answers the slot
// number used. A slot that already holds exactly these bytes is answered without writing. An
// existing slot is never overwritten, even against another process writing the same folder (the
// slot is made by a hard link, or by exclusive creation where links are not supported), and two
// writers of the same bytes end on one slot. A slot that is there but cannot be read (a folder in
// its place, a link to nothing) is passed over. At most 100000 numbers are tried. Takes no lock.
// Errors: "mkdir <folder>: <error>", "reading <path>: <error>" (the folder cannot be searched),
// "writing <path>: <error>",
// "syncing <folder>: <error>", "path has no parent folder", "path has no file name",
// "no free history slot after <n> in <folder>".
// With `live_file` (the file in the vault that holds `bytes` now, about to be replaced by a rename)
// a new slot is that very file, linked into the folder, when it still holds exactly `bytes`: the
// bytes are on the disk already, so the slot costs no copy and no flush of its own. Otherwise, and
// where links cannot be made, the bytes are written as above.
// With `flush_later`, the folders a new slot needs flushed are added to it instead of being flushed
// here: the caller flushes them before anything that relies on the slot reaches the disk (a writer
// side by side with the flush of the file that replaces the live one), and a failure of theirs is
// reported as "syncing <folder>: <error>" as it would have been here.
std::expected<int64_t, std::string> write_history_slot(const Path& folder, int64_t n, std::string_view bytes,
                                                       const Path* live_file = nullptr,
                                                       std::vector<Path>* flush_later = nullptr);

// write_history_slot into the history folder of note `note_id`. Error "invalid note id: <id>".
std::expected<int64_t, std::string> snapshot_to_history(const Path& vault, std::string_view note_id, int64_t n,
                                                        std::string_view bytes, const Path* live_file = nullptr,
                                                        std::vector<Path>* flush_later = nullptr);

// The file's modification time (following links) in ms since the epoch, sub-millisecond part
// dropped; negative before 1970; 0 when the file's status cannot be read.
int64_t file_mtime_ms(const Path& path);

// Whether a save changes a note. Numbers compare by value across representations (1 equals 1.0);
// with `ignore_updated` the top-level key `updated` is left out of both sides (nested ones count).
bool json_equal_except_updated(const Json& a, const Json& b, bool ignore_updated);

// Note folders on disk that hold a `note.json` and have a record-id name. Never fails.
uint64_t count_notes_on_disk(const Path& vault);

// Test hook: pretends the file system has no hard links, so the exclusive-creation way is taken.
void set_history_links_unsupported_for_testing(bool unsupported);

}  // namespace orvik
