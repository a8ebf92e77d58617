// Sealed files: the one encrypted container of the program (locked note content, wrapped note
// keys, attachments of locked notes and encrypted notebooks, files of encrypted notebooks, files on
// an end-to-end encrypted sync server).
//
// Layout: "T4VE", the version byte 1, a 24-byte XChaCha20 nonce, then the XChaCha20-Poly1305-IETF
// ciphertext with its 16-byte tag; n plaintext bytes give n + 45 bytes. The associated data is the
// first five bytes followed by the context's bytes (no separator, no length), so a file opens only
// with the key and the context (role and record id) that sealed it. The context is not stored.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "util/secure_buffer.hpp"

namespace orvik::crypto {

inline constexpr std::string_view kSealedMagic = "T4VE";
inline constexpr unsigned char kSealedVersion = 1;
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 24;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kSealedHeaderBytes = 5 + kNonceBytes;            // magic, version, nonce
inline constexpr size_t kSealedOverhead = kSealedHeaderBytes + kTagBytes;  // 45: an empty plaintext

// "T4VE", the byte 1, then the context's bytes.
std::string sealed_header_aad(std::string_view context);

// The complete sealed file. The key must be 32 bytes and the nonce 24 (anything else is a fault of
// the caller and throws std::invalid_argument). The nonce must be fresh for every sealing unless
// the caller derives it from the key and the plaintext (see `seal_with_random_nonce`). A plaintext
// the cipher refuses (256 GiB or more) throws `CryptoFault` (crypto/fault.hpp).
std::string seal_bytes(const SecureBytes& key, std::string_view nonce, std::string_view plaintext,
                       std::string_view context);

// Draws a fresh nonce from `random_bytes` and seals with it; a failing random source throws
// `CryptoFault`.
std::string seal_with_random_nonce(const SecureBytes& key, std::string_view plaintext, std::string_view context);

// The plaintext in a wiping buffer, or, tested in this order before any cryptography where they
// can be: "<context>: not encrypted" (under 5 bytes or another magic), "<context>: encryption
// format <v> is newer than this program" (a version byte other than 1), "<context>: encrypted file
// is cut short" (under 45 bytes), "<context>: does not decrypt with this vault key" (wrong key,
// wrong context or altered bytes alike; also a key that is not 32 bytes).
std::expected<SecureBytes, std::string> open_sealed(const SecureBytes& key, std::string_view data,
                                                    std::string_view context);

}  // namespace orvik::crypto
