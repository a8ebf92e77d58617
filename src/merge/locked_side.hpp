// The losing version of a conflict that involves a locked note: it must not stay behind in the
// clear, so it becomes a note of its own in Trash, locked with the right key. A locked losing
// version keeps its own key and gets its sealed attachments copied under fresh names; a plain one is
// locked with the key and kind of the winning version. The new note carries "conflictSource", a
// fingerprint of the losing version, so a resolution that failed half-way can be repeated without
// making a second copy.
//
// Runs on the caller's thread (the blocking pool). The unlock session is read and touched under
// its own lock; the Trash note is written under the note write lock (inside write_note_locked or
// lock_note) and reindexed after it. The caller must hold neither lock. Every note key and
// decrypted buffer is wiped when it is dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notelock/note_lock.hpp"
#include "util/json.hpp"
#include "util/secure_buffer.hpp"
#include "vault/paths.hpp"

namespace orvik {

struct VaultSession;

// The refusal when a locked version's key is not at hand and no password came with the call. The
// page matches it word for word and asks for the other version's password.
inline constexpr std::string_view kOtherVersionPasswordText =
    "this version of the note has its own password; enter it to keep a copy in Trash";

// The start of the refusal for attachments that are not on this device, followed by ": <count>";
// the page matches the start and reads the count.
inline constexpr std::string_view kLostAttachmentsText = "attachments of the other version are not on this device";

// The fingerprint of a losing version, stored as "conflictSource": the lower-case hex SHA-256 of
// "<note id>|<x>", x being the version's "locked"/"data" text when it has a "locked" object (empty
// when that is missing or no text), else its compact JSON (`Json::dump()`: no white space, keys in
// byte order, UTF-8 as it is, other control characters as lower-case \u00xx, fractions in their
// shortest round-trip form). Equal versions give equal fingerprints on every device.
std::string conflict_source(std::string_view note_id, const Json& losing);

// The key of a version of a locked note: a key the unlock session can give (unwrapped through the
// universal or notebook key it holds, then the key cached under the version's id), else one opened
// with the password by the version's lock kind. Only a key that opens the version is answered.
// Errors: "note has no id", "this note is not encrypted", kOtherVersionPasswordText (no key at hand
// and no password, for every kind), the password opener's own texts, "the old password data is
// missing in vault.json", "the key of this note is damaged" (notebook kind without "nb"), and
// "wrong password" when what the password opened does not open the version.
std::expected<SecureBytes, std::string> note_key_with_password(const Path& vault, const Json& version,
                                                               const SecureBytes* password);

// The note key that the unlock session yields for the "/locked/key" entry without a password:
// universal kind through the session's universal secrets (a session that lapsed or belongs to
// another vault is ended on the way and the decrypted attachment bytes are cleared), notebook kind
// through a notebook key the session holds; nothing for other kinds or when nothing unwraps it.
std::optional<SecureBytes> cached_key_unwrap(NoteLockKind kind, const Path& vault, const Json& key_entry,
                                             std::string_view note_id);

// Marks `record` as the Trash copy: the new id, the title trimmed with " (conflict copy)" after it
// (exactly "(conflict copy)" for an empty or missing title), "deletedAt" and "updated" now,
// "created" from the fresh record (now when it has none), and "conflictSource".
void mark_trash_copy(std::string_view new_id, const Json& fresh, std::string_view fingerprint, Json& record,
                     int64_t now);

// An attachment of a locked losing version that could not be carried over.
struct LostAttachment {
  std::string plain;   // its plaintext name (the member of the inner "blobs")
  std::string sealed;  // the sealed file's name
};

// Removes the entries of a resources array whose "sha256" is the sealed name of a lost attachment.
void drop_lost_resources(Json& resources, const std::vector<LostAttachment>& lost);

// Gives up attachment files that a failed Trash copy wrote: their holds are released and each file
// is removed unless something else holds it (each removal journalled). Failures are ignored.
void remove_written_blobs(const Path& vault, const std::vector<std::string>& names);

// Puts the losing version of note `note_id` into Trash as a locked note, once per version, and
// answers how many of its attachments were not carried over (0 when its copy was there already, or
// for a plain losing version). Errors: those of note_key_with_password, of opening the locked data,
// of the key entry ("the notebook of this note is unknown", "the key of this note is missing", "this
// note uses the old encryption scheme: open and save it once, then try again", "this note is not
// encrypted", and the entry builders' own), "<kLostAttachmentsText>: <missing>" without
// `allow_lost`, and those of storing, writing, locking and reindexing. A failure leaves nothing
// written behind.
std::expected<int64_t, std::string> locked_conflict_side(VaultSession& vault, std::string_view note_id,
                                                         const Json& losing, const Json& winning,
                                                         const SecureBytes* password, bool allow_lost);

}  // namespace orvik
