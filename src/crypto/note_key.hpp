// Note-key wrapping: a 32-byte key wrapped for an X25519 key pair, so that anyone who knows the
// public key can wrap and only the holder of the secret key can unwrap.
//
// `WrappedNoteKey` is {"eph": <base64 of the 32-byte ephemeral public key>, "wrapped": <base64 of
// a sealed file holding the key>}. Each wrapping draws a fresh ephemeral secret; the wrap key is
// SHA-256(wrap-key label ‖ shared secret ‖ ephemeral public ‖ recipient public), and the key is
// sealed under it with the context "note-key/<id>" (`note_key_context`).
//
// A low-order public key is refused on both sides: its X25519 result is all zeros, so a wrap key
// made from it would depend on public data alone and anyone could unwrap.
//
// Pure functions; any thread. Secrets, shared secrets and wrap keys are wiped before returning.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/secure_buffer.hpp"

namespace orvik::crypto {

// The sealed-file context of a wrapping under `id`: the note-key label, "/", the id.
std::string note_key_context(std::string_view id);

// The X25519 public key (32 bytes) of a 32-byte secret key; empty for a secret of another size.
std::string x25519_public_key(const SecureBytes& secret);

// The wrapped form of the 32-byte key for the recipient's public key. Fails with
// "the public key cannot be used for wrapping" when X25519 refuses the public key (a low-order
// point, or not 32 bytes); callers answer with their own text for a damaged key. A failing random
// source throws `CryptoFault`.
std::expected<Json, std::string> wrap_note_key(std::string_view recipient_public, const SecureBytes& note_key,
                                               std::string_view id);

// The key wrapped under `id` for the recipient's secret key. "the key of this note is damaged" for
// anything that does not open (malformed members, a low-order `eph`, another key pair or id,
// altered bytes); "vault key: expected 32 bytes" when what opens is not 32 bytes.
std::expected<SecureBytes, std::string> unwrap_note_key(const SecureBytes& recipient_secret, const Json& wrapped,
                                                        std::string_view id);

// SHA-256 of the wrap-key label, the shared secret, the ephemeral public key and the recipient's
// public key (32 bytes each).
SecureBytes derive_wrap_key(const SecureBytes& shared_secret, std::string_view ephemeral_public,
                            std::string_view recipient_public);

}  // namespace orvik::crypto
