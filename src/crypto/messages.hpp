// The texts this component answers with, in one place. Placeholders are filled with fmt.
#pragma once

#include <string_view>

namespace orvik::crypto::messages {

// Opening a sealed file; the first placeholder is the caller's context.
inline constexpr std::string_view kNotEncrypted = "{}: not encrypted";
inline constexpr std::string_view kNewerFormat = "{}: encryption format {} is newer than this program";
inline constexpr std::string_view kCutShort = "{}: encrypted file is cut short";
inline constexpr std::string_view kDoesNotDecrypt = "{}: does not decrypt with this vault key";

// Key files and password-derived keys.
inline constexpr std::string_view kPasswordEmpty = "the password is empty";
inline constexpr std::string_view kWrapFailed = "wrap failed";
inline constexpr std::string_view kUnknownFormat = "the key file on the server has an unknown format";
inline constexpr std::string_view kUnknownKdf = "the key file on the server names an unknown KDF";
inline constexpr std::string_view kKdfOutOfRange = "the key file on the server has KDF parameters out of range";
inline constexpr std::string_view kBadMember = "key file: bad {}";
inline constexpr std::string_view kBadNonceOrSalt = "key file: bad nonce or salt";
inline constexpr std::string_view kWrongPassword = "wrong password";
inline constexpr std::string_view kExpected32Bytes = "vault key: expected 32 bytes";
inline constexpr std::string_view kArgon2 = "argon2: {}";

// Note-key wrapping.
inline constexpr std::string_view kNoteKeyDamaged = "the key of this note is damaged";
// A recipient public key that X25519 refuses (a low-order point, or not 32 bytes). Callers put
// their own text in its place ("the universal key in vault.json is damaged", "the notebook key is
// damaged").
inline constexpr std::string_view kPublicKeyRefused = "the public key cannot be used for wrapping";

}  // namespace orvik::crypto::messages
