// Notebook locks: a notebook's own X25519 key pair, whose public key its lock entry keeps in plain
// so that any note filed in the notebook can be locked for it without a password, and whose secret
// key the entry keeps wrapped either for the vault's universal key pair (kind "universal", signed
// with the universal secret) or by a password of the notebook's own (any other kind, a key file):
//   {"kind": <text>, "public": <base64 of 32 bytes>, "secret": <wrapped key or key file>,
//    "mac": <base64 of 32 bytes, kind "universal" only>}
// A note locked by its notebook keeps its note key wrapped for the notebook's public key, with
// "nb" (the notebook id) and "fp" (the fingerprint of that public key) beside it.
//
// Opened notebook secrets live in the note-lock session under "<notebook id>#<fingerprint>". This
// device pins the public key of each notebook ("nb/<id>") and refuses a silently replaced one until
// the notebook's password is entered once.
//
// Thread-safe. The session's mutex is taken for each look-up or change and released before any file
// is read; pins are read and written without it. Every secret key is wiped when dropped.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/secure_buffer.hpp"
#include "vault/paths.hpp"

namespace orvik {

// The id under which a notebook secret is wrapped for the universal key: "notebook/<id>".
std::string notebook_wrap_id(std::string_view notebook_id);

// The 32-byte universal signature of a notebook's public-key text under a universal secret key.
std::string notebook_signature(const SecureBytes& universal_secret, std::string_view notebook_id,
                               std::string_view public_text);

// Whether the entry is an object with a text "public" and a "mac" that decodes to exactly 32 bytes
// equal (compared in constant time) to its signature under the universal secret.
bool notebook_lock_mac(const SecureBytes& universal_secret, std::string_view notebook_id, const Json& entry);

// The secret when the entry's "public" is the X25519 public key of it; else "the notebook key is
// damaged" (the secret is wiped then).
std::expected<SecureBytes, std::string> check_notebook_key(SecureBytes secret, const Json& entry);

// Keeps the notebook secret in this vault's note-lock session (started when needed) under
// "<notebook id>#<fingerprint of its public key>", wiping an earlier value; the caller's copy is
// wiped.
void cache_notebook_key(const Path& vault, std::string_view notebook_id, SecureBytes& secret);

// The notebook secret of the key named by its fingerprint, without a password: from the session,
// else unwrapped from a universal entry of the notebook by a universal secret of the session that
// signed it (then cached). Nothing when the key is not at hand, the entry is another kind, or the
// current entry differs from this device's pin. An entry signed by none of the session's universal
// keys is ignored with "[notebook-lock] <id>: a universal key without a valid signature is ignored".
std::optional<SecureBytes> unlock_notebook_key(const Path& vault, std::string_view notebook_id,
                                               std::string_view fingerprint);

// The note key of a note locked by its notebook, from its note-lock entry: the fingerprint of "fp",
// or without one the notebook's current key and then its earlier ones. Nothing when no key at hand
// unwraps it.
std::optional<SecureBytes> unwrap_notebook_note_key(const Path& vault, const Json& entry, std::string_view note_id);

// The note key wrapped for the notebook's current public key, with "nb" and "fp". Errors: "this
// notebook is not encrypted", "the notebook key is damaged", "the key of this notebook is not signed
// by the universal password of this vault; it is not used" (a universal entry none of the session's
// universal keys signed, while some are unlocked), "the key of this notebook differs from the one
// this device knows; enter the notebook password once to confirm it" (pin mismatch while the key is
// not open in the session). Pins the key when there is no pin yet.
std::expected<Json, std::string> notebook_note_lock_entry(const Path& vault, const SecureBytes& note_key,
                                                          std::string_view note_id, std::string_view notebook_id);

// The notebook secret of one lock entry opened with a password: the notebook's own password, or
// for kind "universal" the universal password (current or an earlier one restored from a copy).
// Errors: "the notebook key is damaged", the key-file reader's ("wrong password"), the unwrap's, and
// for kind "universal" "wrong password", "the notebook key is damaged" or the
// earlier-universal-password text.
std::expected<SecureBytes, std::string> open_notebook_entry(const Path& vault, std::string_view notebook_id,
                                                            const Json& entry, std::string_view password);

// Opens the notebook's keys with the password: the current entry (pinned and cached when it opens)
// and every earlier one (cached, not pinned). Answers whether the current entry opened (true when
// there is none); fails with the current entry's error, or "this notebook is not encrypted", when
// nothing opened.
std::expected<bool, std::string> notebook_key_with_password(const Path& vault, std::string_view notebook_id,
                                                            std::string_view password);

}  // namespace orvik
