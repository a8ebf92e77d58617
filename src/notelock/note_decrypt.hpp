// Removing a note lock: the locked note goes back to a plain `note.json` with its attachments as
// ordinary attachment files. The decrypted attachments are staged in a workspace folder at the
// vault root ("decrypt.tmp-<12 characters of a hyphenated UUID>"), placed, and only then is
// `note.json` replaced, so a failure at any point leaves the locked note intact; attachment files
// this run placed are removed again. A workspace left by a crash is cleared when the vault opens.
//
// Thread-safe. `decrypt_note` takes the note write lock from its re-read of the note through the
// write (the caller must hold neither it nor the index lock); the scrub and `notes_changed` run
// after it is released.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notelock/note_lock.hpp"
#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik {

struct VaultSession;

// The one answer of `note_encrypt`: a single note is no longer locked by itself.
inline constexpr std::string_view kEncryptRefusal =
    "encrypting a single note is no longer supported; move the note to an encrypted notebook";

// One run's staging folder with the plaintext attachment names written into it and the sealed
// names of the lock; the folder is removed (errors ignored) when the workspace is dropped.
struct DecryptWorkspace {
  Path folder;
  std::vector<std::string> decrypted_names;
  std::vector<std::string> sealed_names;

  DecryptWorkspace() = default;
  explicit DecryptWorkspace(Path folder) : folder(std::move(folder)) {}
  DecryptWorkspace(const DecryptWorkspace&) = delete;
  DecryptWorkspace& operator=(const DecryptWorkspace&) = delete;
  ~DecryptWorkspace();
};

// Turns the locked note back into a plain note with the key the session holds, and answers how many
// of its attachments came back marked missing (their files were not sealed with it). Sealed files
// no note mentions any more are removed afterwards; `notes_changed` then reindexes the note.
// Errors: "this note is not encrypted", "this note is encrypted; enter the password to open it",
// "decrypt folder: <error>", "an attachment of this note does not match its record", "Some
// attachments of this note are not on this device yet. Wait until they download, then try again.",
// "an attachment of this note is damaged", "note must be an object", "This note changed while
// decrypting. Nothing was changed, try again.", those of `place_decrypted_blobs`, and those of
// reading the note, opening its content, writing it and of `notes_changed`.
std::expected<int64_t, std::string> decrypt_note(VaultSession& vault, std::string_view id,
                                                 const NotesChanged& notes_changed);

// Moves each decrypted attachment of the workspace to its attachment file (one already in place
// with the right content is left and not counted), flushed with its folder and journalled, and
// answers the files it created. The workspace folder is removed afterwards; on failure the files it
// created are removed too. Errors: "reading <path>: <error>", "an attachment of this note does not
// match its record", "mkdir <folder>: <error>", "path has no parent folder", "path has no file
// name", "writing <path>: <error>", "syncing <path>: <error>".
std::expected<std::vector<Path>, std::string> place_decrypted_blobs(const Path& vault, DecryptWorkspace& workspace);

// The lower-case hex SHA-256 of a file, read in 64 KiB chunks; nothing when it does not exist.
// Errors: the system's text.
std::expected<std::optional<std::string>, std::string> sha256_of_file(const Path& path);

// Flushes the file fully to the disk, then its folder. Error: "syncing <path>: <error>".
std::expected<void, std::string> sync_file_and_folder(const Path& path);

// For tests: replaces the writer of the restored `note.json` (nullptr: the vault's writer), so that
// a failing write and its rollback can be shown. The writer runs under the note write lock.
using DecryptNoteWriter = std::function<std::expected<void, std::string>(const Path& vault, const Json& note)>;
void set_decrypt_note_writer_for_testing(DecryptNoteWriter writer);

}  // namespace orvik
