/*
 * Wraps libsodium's combined mode, in which the tag follows the ciphertext in one buffer, for
 * callers that hold string views and SecureBytes. Neither function checks the length of the key or
 * the nonce: libsodium gets bare pointers and reads 32 and 24 bytes through them.
 */
#include "crypto/aead.hpp"

#include <sodium.h>

#include "util/sodium_init.hpp"

namespace orvik::crypto {
namespace {

const unsigned char* uc(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;

}  // namespace

bool aead_encrypt(uint8_t* out, std::string_view plaintext, std::string_view aad, std::string_view nonce,
                  const SecureBytes& key) {
  // libsodium ends the process on a plaintext beyond its limit, so the refusal is made here.
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return false;
  ensure_sodium();
  unsigned long long written = 0;
  // The nullptr is the secret-nonce argument, which this cipher does not use. For a 32-byte
  // plaintext `written` must come out as 48.
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, uc(plaintext), plaintext.size(), uc(aad), aad.size(),
                                                    nullptr, uc(nonce), key.data()) == 0 &&
         written == plaintext.size() + kTag;
}

std::optional<SecureBytes> aead_decrypt(std::string_view sealed, std::string_view aad, std::string_view nonce,
                                        const SecureBytes& key) {
  // Tested before the subtraction below, which would wrap around for 15 bytes. Exactly 16 bytes
  // are a tag over an empty plaintext and go on to be verified.
  if (sealed.size() < kTag) return std::nullopt;
  ensure_sodium();
  SecureBytes plain(sealed.size() - kTag);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, uc(sealed), sealed.size(), uc(aad),
                                                 aad.size(), uc(nonce), key.data()) != 0) {
    return std::nullopt;
  }
  plain.resize(len);
  return plain;
}

}  // namespace orvik::crypto
