/*
 * Computes digests of whole buffers or of data fed in pieces, and turns the one-shot results into
 * hex. SHA-256 and its HMAC go through libsodium, with ensure_sodium called before a state is set
 * up; SHA-1 and MD5 share one OpenSSL helper. The stream classes are started by their
 * constructors, take any number of updates and end with a single finish.
 */
#include "util/digest.hpp"

#include <openssl/evp.h>

#include "util/hex.hpp"
#include "util/sodium_init.hpp"

namespace orvik {
namespace {

// N must match the output size of `md`, because EVP_Digest writes that many bytes into `out`: 20
// for SHA-1, 16 for MD5.
template <size_t N>
std::array<uint8_t, N> evp_digest(const EVP_MD* md, std::string_view bytes) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr);
  return out;
}

const unsigned char* uchar_data(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  ensure_sodium();
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), uchar_data(bytes), bytes.size());
  return out;
}

Sha1Digest sha1(std::string_view bytes) { return evp_digest<20>(EVP_sha1(), bytes); }
Md5Digest md5(std::string_view bytes) { return evp_digest<16>(EVP_md5(), bytes); }

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, uchar_data(key), key.size());
  crypto_auth_hmacsha256_update(&st, uchar_data(message), message.size());
  Sha256Digest out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it is wiped before its stack memory is reused.
  sodium_memzero(&st, sizeof st);
  return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }
std::string sha1_hex(std::string_view bytes) { return to_hex(sha1(bytes)); }
std::string md5_hex(std::string_view bytes) { return to_hex(md5(bytes)); }

Sha256Stream::Sha256Stream() {
  ensure_sodium();
  crypto_hash_sha256_init(&state_);
}

void Sha256Stream::update(std::string_view bytes) {
  crypto_hash_sha256_update(&state_, uchar_data(bytes), bytes.size());
}

// Finalising uses up the state; hashing more data needs a new stream.
Sha256Digest Sha256Stream::finish() {
  Sha256Digest out{};
  crypto_hash_sha256_final(&state_, out.data());
  return out;
}

// The stream owns this context and frees it in its destructor, which is why copying is deleted.
Md5Stream::Md5Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }

Md5Stream::~Md5Stream() { EVP_MD_CTX_free(ctx_); }

void Md5Stream::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

Md5Digest Md5Stream::finish() {
  Md5Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  return out;
}

}  // namespace orvik
