/*
 * Builds and opens the sealed container around the authenticated cipher. sealed_header_aad gives
 * both directions the same associated data, which ties the ciphertext to the magic, the version
 * and the caller's context. Sealing throws on misuse or a cipher refusal, whereas opening reports
 * each problem as a text, since its input is stored data that may be damaged.
 */
#include "crypto/sealed.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <stdexcept>

#include "crypto/aead.hpp"
#include "crypto/fault.hpp"
#include "crypto/messages.hpp"
#include "crypto/random.hpp"

namespace orvik::crypto {
namespace {

// Ties the header's own constants to libsodium's, so that sealed.hpp need not include sodium.h; a
// mismatch stops the build.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagBytes);

}  // namespace

std::string sealed_header_aad(std::string_view context) {
  std::string aad;
  aad.reserve(5 + context.size());
  aad.append(kSealedMagic);
  aad.push_back(static_cast<char>(kSealedVersion));
  aad.append(context);
  return aad;
}

std::string seal_bytes(const SecureBytes& key, std::string_view nonce, std::string_view plaintext,
                       std::string_view context) {
  if (key.size() != kKeyBytes) throw std::invalid_argument("seal_bytes: the key must be 32 bytes");
  if (nonce.size() != kNonceBytes) throw std::invalid_argument("seal_bytes: the nonce must be 24 bytes");
  std::string aad = sealed_header_aad(context);
  // Bytes 0 to 4 hold magic and version, 5 to 28 the nonce, and the ciphertext with its tag starts
  // at 29. Three plaintext bytes make 48.
  std::string out(kSealedHeaderBytes + plaintext.size() + kTagBytes, '\0');
  // The stored prefix is copied from the associated data itself, so what is written and what is
  // authenticated cannot differ.
  std::copy(aad.begin(), aad.begin() + 5, out.begin());
  std::copy(nonce.begin(), nonce.end(), out.begin() + 5);
  if (!aead_encrypt(reinterpret_cast<uint8_t*>(out.data()) + kSealedHeaderBytes, plaintext, aad, nonce, key)) {
    throw CryptoFault(kCipherRefusalFault);
  }
  return out;
}

std::string seal_with_random_nonce(const SecureBytes& key, std::string_view plaintext, std::string_view context) {
  SecureBytes nonce = random_bytes(kNonceBytes);
  return seal_bytes(key, nonce.view(), plaintext, context);
}

std::expected<SecureBytes, std::string> open_sealed(const SecureBytes& key, std::string_view data,
                                                    std::string_view context) {
  if (data.size() < 5 || data.substr(0, 4) != kSealedMagic) {
    return std::unexpected(fmt::format(fmt::runtime(messages::kNotEncrypted), context));
  }
  auto version = static_cast<unsigned char>(data[4]);
  // Judged before the full length, because another version may have another layout: a 10-byte file
  // with version 2 is reported as newer, not as cut short.
  if (version != kSealedVersion) {
    return std::unexpected(fmt::format(fmt::runtime(messages::kNewerFormat), context, static_cast<unsigned>(version)));
  }
  if (data.size() < kSealedOverhead) return std::unexpected(fmt::format(fmt::runtime(messages::kCutShort), context));
  auto does_not_decrypt = [&] {
    return std::unexpected(fmt::format(fmt::runtime(messages::kDoesNotDecrypt), context));
  };
  // aead_decrypt hands the key on without its length, so a short key has to be stopped here.
  if (key.size() != kKeyBytes) return does_not_decrypt();
  // The nonce is not in the associated data, yet altering it still makes the tag fail, because the
  // cipher computes the tag from it.
  auto plain = aead_decrypt(data.substr(kSealedHeaderBytes), sealed_header_aad(context), data.substr(5, kNonceBytes), key);
  if (!plain) return does_not_decrypt();
  return std::move(*plain);
}

}  // namespace orvik::crypto
