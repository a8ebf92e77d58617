// The plain note writers: every change to a `note.json` goes through these, under one process-wide
// lock. Routing a record from outside (encrypted notebooks, note locks) and reindexing after a
// write belong to the notes layer (notes/note_save.hpp), which calls these.
//
// - `store_note` is the plain writer with history: it stamps the record, writes nothing when
//   nothing changed, and otherwise keeps the replaced version in a history slot.
// - `write_note` writes a record its caller fully prepared, with no stamps and no history.
//
// The note write lock (note_write_lock()) is held from the read that decides to the write, so the
// version put into history is exactly the version replaced. It is the outer lock of every note
// write: while holding it a writer may take the journal's and the blob hold map's locks, but never
// the session's index lock (reindexing runs after it is released).
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace orvik {

using Path = std::filesystem::path;

// Whether `path` is a regular file (a symbolic link is followed).
bool is_regular_note_file(const Path& path);

// The record's text `notebook` when it names an encrypted notebook (vault/paths.hpp).
std::optional<std::string> secure_notebook_of(const Path& vault, const Json& note);

// Where a writer puts the record: its note.json, when the record has a text id that names no
// encrypted notebook and the vault's marker file is still there (a writer would otherwise recreate
// a bare notes tree where the vault folder was moved or removed). Errors: "note has no id", those
// of check_vault_marker, "encrypted notebooks take notes only with Move to notebook", "invalid
// note id: <id>".
std::expected<Path, std::string> writer_note_path(const Path& vault, const Json& note);

// The process-wide note write lock; it guards no data of its own.
std::mutex& note_write_lock();

// Writers of the clipper's settings file in this process (the clipper's own settings and the tidy
// pass's notebook redirects) take turns with this lock, so no rewrite drops what another wrote.
std::mutex& clipper_settings_lock();

// A note file as read: its bytes and the record they hold.
struct StoredNote {
  std::string bytes;
  Json record;
};

// read_stored_note, keeping the bytes, so that a writer that reads the file again under the note
// write lock can tell it unchanged and skip parsing it a second time.
std::expected<std::optional<StoredNote>, std::string> read_stored_note_bytes(const Path& vault, std::string_view id);

// The stored record of note `id`: nothing when its note.json does not exist. Errors: "invalid
// note id: <id>", "reading <path>: <error>", "parsing <path>: <error>".
std::expected<std::optional<Json>, std::string> read_stored_note(const Path& vault, std::string_view id);

// The plain writer with history; the caller holds the note write lock. Answers the record on disk
// (the stored one when nothing changed). Errors: "note must be an object", "note has no id",
// "encrypted notebooks take notes only with Move to notebook", "invalid note id: <id>",
// "reading <path>: <error>", and those of the history slot and of write_json_file.
std::expected<Json, std::string> store_note(const Path& vault, Json note);

// store_note given what the caller read of the file before taking the lock (or nothing): when the
// file still holds those bytes, their record is taken rather than parsed again.
std::expected<Json, std::string> store_note_seen(const Path& vault, Json note, std::optional<StoredNote>* seen);

// Writes the record exactly as given (no stamps, no history); the caller holds the note write
// lock. Answers the path of note.json. Errors: "note has no id", "encrypted notebooks take notes
// only with Move to notebook", "invalid note id: <id>", and those of write_json_file.
std::expected<Path, std::string> write_note(const Path& vault, const Json& note);

// write_note under the note write lock, for callers that do not hold it.
std::expected<Path, std::string> write_note_locked(const Path& vault, const Json& note);

// A copy of the object without its top-level `updated`; nothing when the value is not an object.
std::optional<Json> json_without_updated(const Json& value);

// The bytes parsed as one JSON value (a leading byte-order mark allowed); nothing when they do not
// parse.
std::optional<Json> parse_note_bytes(std::string_view bytes);

}  // namespace orvik
