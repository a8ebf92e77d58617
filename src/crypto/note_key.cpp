/*
 * Wraps a key for the owner of an X25519 key pair and unwraps it with the secret half. Wrapping
 * combines a one-time secret with the recipient's public key; unwrapping combines the recipient's
 * secret with the stored one-time public key, and both reach the same shared secret.
 * derive_wrap_key hashes it together with the two public keys, and the result seals or opens the
 * note key under a context naming the id. Both sides must therefore feed the hash the same bytes
 * in the same order.
 */
#include "crypto/note_key.hpp"

#include <sodium.h>

#include <optional>

#include "crypto/labels.hpp"
#include "crypto/messages.hpp"
#include "crypto/random.hpp"
#include "crypto/sealed.hpp"
#include "util/base64.hpp"
#include "util/sodium_init.hpp"

namespace orvik::crypto {
namespace {

constexpr size_t kPointBytes = crypto_scalarmult_curve25519_BYTES;
// Points and secrets are both 32 bytes, which lets kPointBytes serve as the size check for either.
static_assert(kPointBytes == 32 && crypto_scalarmult_curve25519_SCALARBYTES == 32);

const unsigned char* key_uchars(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// X25519 of the secret with the point; nothing when libsodium refuses (a low-order point, whose
// result is all zeros).
std::optional<SecureBytes> x25519(const SecureBytes& secret, std::string_view point) {
  // libsodium takes no lengths here and would read 32 bytes from a shorter buffer.
  if (secret.size() != kPointBytes || point.size() != kPointBytes) return std::nullopt;
  ensure_sodium();
  SecureBytes shared(kPointBytes);
  if (crypto_scalarmult_curve25519(shared.data(), secret.data(), key_uchars(point)) != 0) return std::nullopt;
  return shared;
}

std::string damaged() { return std::string(messages::kNoteKeyDamaged); }

}  // namespace

std::string note_key_context(std::string_view id) {
  std::string context(labels::kNoteKey);
  // An id may itself contain a slash: "notebook/7" gives "note-key/notebook/7".
  context += '/';
  context += id;
  return context;
}

std::string x25519_public_key(const SecureBytes& secret) {
  ensure_sodium();
  std::string out(kPointBytes, '\0');
  if (secret.size() != kPointBytes) return std::string();
  crypto_scalarmult_curve25519_base(reinterpret_cast<unsigned char*>(out.data()), secret.data());
  return out;
}

SecureBytes derive_wrap_key(const SecureBytes& shared_secret, std::string_view ephemeral_public,
                            std::string_view recipient_public) {
  ensure_sodium();
  // The parts are joined without separators; fixed sizes keep the input unambiguous, 18 + 3 * 32 =
  // 114 bytes. The buffer is a SecureBytes because it holds the shared secret.
  SecureBytes input(labels::kWrapKeyPrefix);
  input.append(shared_secret.view());
  input.append(ephemeral_public);
  input.append(recipient_public);
  SecureBytes key(kKeyBytes);
  crypto_hash_sha256(key.data(), input.data(), input.size());
  return key;
}

std::expected<Json, std::string> wrap_note_key(std::string_view recipient_public, const SecureBytes& note_key,
                                               std::string_view id) {
  // A wrong length is refused before any random bytes are drawn.
  if (recipient_public.size() != kPointBytes) return std::unexpected(std::string(messages::kPublicKeyRefused));
  // This secret is never stored. Once it is gone, only the recipient's secret key can reproduce
  // the shared secret from `eph`.
  SecureBytes ephemeral = random_bytes(kPointBytes);
  std::string ephemeral_public = x25519_public_key(ephemeral);
  auto shared = x25519(ephemeral, recipient_public);
  if (!shared) return std::unexpected(std::string(messages::kPublicKeyRefused));
  SecureBytes wrap_key = derive_wrap_key(*shared, ephemeral_public, recipient_public);
  shared->clear();
  // A 32-byte key becomes a 77-byte sealed file. The length of note_key is not tested here, but
  // unwrap_note_key accepts no size other than 32.
  std::string sealed = seal_with_random_nonce(wrap_key, note_key.view(), note_key_context(id));
  return Json{{"eph", base64_encode(ephemeral_public)}, {"wrapped", base64_encode(sealed)}};
}

std::expected<SecureBytes, std::string> unwrap_note_key(const SecureBytes& recipient_secret, const Json& wrapped,
                                                        std::string_view id) {
  const std::string* eph_text = json_string_member(wrapped, "eph");
  const std::string* sealed_text = json_string_member(wrapped, "wrapped");
  if (!eph_text || !sealed_text) return std::unexpected(damaged());
  auto eph = base64_decode(*eph_text);
  auto sealed = base64_decode(*sealed_text);
  if (!eph || eph->size() != kPointBytes || !sealed) return std::unexpected(damaged());
  // The public key is not part of the stored form, so it is recomputed. With another key pair both
  // it and the shared secret differ, and the sealed file does not open.
  std::string recipient_public = x25519_public_key(recipient_secret);
  auto shared = x25519(recipient_secret, *eph);
  if (!shared) return std::unexpected(damaged());
  SecureBytes wrap_key = derive_wrap_key(*shared, *eph, recipient_public);
  shared->clear();
  auto plain = open_sealed(wrap_key, *sealed, note_key_context(id));
  // The text from open_sealed is dropped, so a wrong id, a wrong key and altered bytes all read
  // the same to the caller.
  if (!plain) return std::unexpected(damaged());
  if (plain->size() != kKeyBytes) return std::unexpected(std::string(messages::kExpected32Bytes));
  return std::move(*plain);
}

}  // namespace orvik::crypto
