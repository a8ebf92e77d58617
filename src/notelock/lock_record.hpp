// The lock record of a locked note and the sealing of its content.
//
// A locked note stays in its `note.json` with its title, tags, notebook and dates readable; its
// document, attachment list and source are sealed into the record under "locked":
//   {"data": <base64 of a sealed file>, "key": <key entry>, "kind": <kind name>, "v": 2}
// The sealed content is the compact JSON {"blobs", "doc", "resources", "source"}, where "blobs" maps
// each plaintext attachment name to {"sha": <sealed attachment file's name>, "size": <its length>}.
// Each attachment is sealed into an attachment file of its own, stored like any other. The visible
// "resources" hold one placeholder per sealed file, so the sealed files count as the note's
// attachments wherever attachment names are scanned.
//
// Thread-safe, no lock of its own: `put_blob` takes the blob write lock, the memory-blob and
// pending-blob maps their own mutexes. Every plaintext buffer is wiped before it is released.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "notelock/note_lock.hpp"
#include "util/json.hpp"
#include "util/secure_buffer.hpp"
#include "vault/paths.hpp"

namespace orvik {

// The fixed name of a kind ("own", "universal", "legacy", "notebook"), as the record and the
// editor's `lockKind` carry it.
std::string_view lock_kind_name(NoteLockKind kind);

// The note's "id" text; "note has no id" when it is missing or not a text.
std::expected<std::string, std::string> note_id(const Json& note);

// The sealed-file context of a locked note's content: the note-body label, "/", the id.
std::string note_content_context(std::string_view id);

// What `encrypt_note` answers: the locked note, the plaintext attachment names whose files are on
// disk now (resource order, duplicates kept) and the sealed names of the previous lock that the new
// one no longer uses.
struct EncryptedNote {
  Json note;
  std::vector<std::string> plaintext_names;
  std::vector<std::string> stale_names;
};

// Seals `note` (plain content) with the 32-byte key into its locked form, storing the `key_entry`
// unchanged and the kind's name. Sealed attachment files of the note's stored previous lock that the
// key opens are reused while they are on disk; other attachments are sealed afresh from the
// memory-blob map, the pending-blob map or the attachment file. Writes sealed attachment files,
// never `note.json`; a failure leaves what it wrote for the attachment purge. A record of kind
// legacy keeps "v" 1 (the older scheme's key stays its key) and carries no "key" when the entry
// is null. Errors: "note has no id", "note must be an object", "Some attachments of this note are
// not on this device. Encryption becomes possible once they are.", those of `blob_file_path` and
// `put_blob`.
std::expected<EncryptedNote, std::string> encrypt_note(const Path& vault, const SecureBytes& key, NoteLockKind kind,
                                                       const Json& key_entry, const Json& note);

// The text answered for a lock record whose "v" this program does not know.
inline constexpr const char* kNewerLockVersionText = "this note was locked by a newer version of ORVIK Archive";

// Whether this program can read the note's lock record: a "v" of 1 or 2, or none at all (records
// written before the member existed). Any other "v" is refused with kNewerLockVersionText; a note
// without a "locked" object passes.
std::expected<void, std::string> check_lock_version(const Json& note);

// The sealed content of a locked note, opened with its key. Errors: "note has no id",
// kNewerLockVersionText, "encrypted note has no data", "encrypted note is damaged", "wrong password or damaged note", or the JSON
// reader's message.
std::expected<Json, std::string> open_locked_data(const SecureBytes& key, const Json& note);

// Whether the vault's `vault.json` reads and holds an object under "notePassword".
bool has_universal_key_pair(const Path& vault);

// The "sha256" of each element of a resources array that is an object, is not marked
// `"missing": true` and names a well-formed attachment; in order. Empty for anything else.
std::vector<std::string> present_resource_names(const Json& resources);

// A copy of the value's top-level members apart from `keys` (an empty object for a non-object).
Json note_fields_except(const Json& value, const std::vector<std::string>& keys);

}  // namespace orvik
