// libsodium's XChaCha20-Poly1305-IETF as the sealed-file and key-file formats use it; internal to
// this component.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/secure_buffer.hpp"

namespace orvik::crypto {

// Writes the ciphertext and its 16-byte tag to `out`, which holds plaintext.size() + 16 bytes. The
// key is 32 bytes and the nonce 24 (the callers check). False when the cipher refuses the
// plaintext (256 GiB or more).
[[nodiscard]] bool aead_encrypt(uint8_t* out, std::string_view plaintext, std::string_view aad, std::string_view nonce,
                  const SecureBytes& key);

// The plaintext of ciphertext-and-tag, or nothing when the tag does not verify (also for input
// shorter than a tag).
std::optional<SecureBytes> aead_decrypt(std::string_view sealed, std::string_view aad, std::string_view nonce,
                                        const SecureBytes& key);

}  // namespace orvik::crypto
