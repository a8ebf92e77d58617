// Key files: a 32-byte key wrapped by a password, and the password-based key derivation.
//
// A key file is a JSON object (written with keys in byte order):
//   {"kdf": {"alg": "argon2id", "m": 65536, "p": 1, "t": 3}, "kid": "<16 hex>",
//    "nonce": "<base64 of 24 bytes>", "salt": "<base64 of 16 bytes>", "v": 1,
//    "wrapped": "<base64 of 48 bytes>"}
// `wrapped` is plain XChaCha20-Poly1305-IETF (not a sealed file) of the key under the Argon2id key
// of the password, with the key-file label as associated data. The reader accepts foreign costs
// within fixed bounds (m 8..1048576 KiB, t 1..10, p 1..4) and any salt of 8 bytes or more.
//
// Pure functions; one derivation takes m KiB and noticeable time, so commands call them on the
// blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/secure_buffer.hpp"

namespace orvik::crypto {

struct Argon2Cost {
  uint32_t m = 0;  // memory in KiB
  uint32_t t = 0;  // passes
  uint32_t p = 0;  // lanes
};

// What the writer uses for every key file.
inline constexpr Argon2Cost kKeyFileCost{65536, 3, 1};

// Argon2id version 0x13 of the password bytes (UTF-8 as given) and the salt, no secret, no
// associated data, 32 bytes out. Any refusal of Argon2 is "argon2: <Argon2's own description>"
// (for example a salt under 8 bytes, or under 8 KiB of memory per lane).
std::expected<SecureBytes, std::string> derive_key_argon2id(std::string_view password, std::string_view salt,
                                                            const Argon2Cost& cost);

// A fresh key file for the 32-byte key: salt (16) and nonce (24) drawn in that order from
// `random_bytes`, cost `kKeyFileCost`. Errors: "the password is empty", an "argon2: " text,
// "vault key: expected 32 bytes" for a key of another size. A failing random source throws
// `CryptoFault`. Writes nothing anywhere: the caller stores the object.
std::expected<Json, std::string> create_vault_key_file(std::string_view password, const SecureBytes& key);

// The key a key file holds for the password, or the first failing check's text, in this order:
// "the key file on the server has an unknown format" (`v` not the integer 1), "... names an
// unknown KDF", "... has KDF parameters out of range" (integers only, compared on their whole
// value), "key file: bad salt|nonce|wrapped" (text that is not canonical padded base64), "key file:
// bad nonce or salt", an "argon2: " text, "wrong password" (also for a missing `wrapped`),
// "vault key: expected 32 bytes". `kid` is not examined.
std::expected<SecureBytes, std::string> open_key_file(const Json& file, std::string_view password);

// The key id: the first 8 bytes of HMAC-SHA-256(key, key-id label), 16 lower-case hex digits.
std::string vault_key_id(const SecureBytes& key);

// "wrong password", the text every password check of the program answers with.
std::string wrong_password_error();

}  // namespace orvik::crypto
