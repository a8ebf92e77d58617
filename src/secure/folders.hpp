// The folder of an encrypted notebook, `<vault>/secure/<notebook id>/`: `notebook.json` (the
// marker, holding the notebook key under its password), `notes/<note id>.json` (one sealed note
// each), `tags.json` (the sealed tag list), `blobs/<hidden name>` (sealed attachments) and
// `blobs-trash/` (attachments no note uses any more). Everything that holds user content is a
// sealed file under the notebook's 32-byte key; file names reveal no content.
//
// Note file: the compact JSON envelope {"data": <base64 of the sealed note>, "id": <note id>,
// "v": 1}. The sealed note is the compact JSON of the note (keys in byte order), bound to the
// context "secure/<notebook id>/notes/<note id>", so a file copied over another note's, or into
// another notebook, does not open.
//
// Ids are checked (the record-id rule) before any path is built, so no id leaves its folder.
// Nothing here holds state or takes a lock; writers run under the encrypted-notebook session's
// lock, which serialises them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/secure_buffer.hpp"
#include "vault/paths.hpp"

namespace orvik {

// The kind of a file failure in a few words, without its number ("not found", "permission denied",
// "is a directory", ...), for messages that name what went wrong but not the system's full text.
std::string io_error_kind(int err);

// <vault>/secure/<notebook id>; error "invalid notebook id: <id>".
std::expected<Path, std::string> secure_notebook_dir(const Path& vault, std::string_view notebook_id);

// <notebook dir>/notes/<note id>.json; the note id is checked first ("invalid note id: <id>"),
// then the notebook id.
std::expected<Path, std::string> secure_note_path(const Path& vault, std::string_view notebook_id,
                                                  std::string_view note_id);

// The stored name of an attachment: lower-case hex HMAC-SHA-256 under the notebook key of the 32
// bytes the attachment name (its SHA-256 in lower-case hex) stands for. Error "attachment: invalid
// sha256" for any other name.
std::expected<std::string, std::string> secure_blob_name(const SecureBytes& key, std::string_view name);

// <notebook dir>/blobs/<secure_blob_name>; the notebook id is checked first.
std::expected<Path, std::string> secure_blob_path(const Path& vault, std::string_view notebook_id,
                                                  const SecureBytes& key, std::string_view name);

// The encrypted notebooks of the vault: entries of <vault>/secure, in directory order, whose names
// are valid ids and hold `notebook.json` as a regular file. Never fails (nothing for no folder).
std::vector<std::string> list_secure_notebooks(const Path& vault);

// The seal contexts: "secure/<notebook id>/notes/<note id>" and "secure/<notebook id>/tags".
std::string note_file_context(std::string_view notebook_id, std::string_view note_id);
std::string tags_file_context(std::string_view notebook_id);

// The compact JSON text of a value (no white space, object keys in byte order).
std::string compact_json(const Json& value);

// The value's compact JSON sealed under the key and context with a fresh nonce, in standard base64.
// The plaintext is wiped before its memory is released.
std::string seal_json_value(const SecureBytes& key, const Json& value, std::string_view context);

// The reverse, in this order: "<context>: damaged" (not base64), "<context>: does not decrypt",
// "<context>: <class>" when the plaintext is not JSON (the class of the reader's error: "Syntax",
// "Eof", "Data" for a value the reader refuses, "Io" for a failing read). The plaintext is wiped on
// every path.
std::expected<Json, std::string> open_sealed_json(const SecureBytes& key, std::string_view sealed_base64,
                                                  std::string_view context);

// Writes the note (an object with a text "id"; else "note has no id") sealed into its note file,
// atomically and journaled. Errors: those of `secure_note_path` and of the atomic write.
std::expected<void, std::string> write_sealed_note_file(const Path& vault, std::string_view notebook_id,
                                                        const SecureBytes& key, const Json& note);

// Reads and opens one note file (or a conflict copy of it) as note `note_id`, with "notebook" set to
// the notebook id. Errors, in this order: "<nb>/<id>: the file does not read", "<nb>/<id>: unknown
// format" ("v" not the integer 1), "note file has no data", those of `open_sealed_json`, "<nb>/<id>:
// the note inside has another id". Changes no file.
std::expected<Json, std::string> parse_secure_note_file(std::string_view notebook_id, const SecureBytes& key,
                                                        std::string_view note_id, const Path& path);

}  // namespace orvik
