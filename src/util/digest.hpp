// Digests: SHA-256 and HMAC-SHA-256 (libsodium), SHA-1 and MD5 (OpenSSL). SHA-1 only names vaults
// and MD5 only fingerprints attachments for Evernote compatibility; neither protects anything.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace orvik {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha1Digest = std::array<uint8_t, 20>;
using Md5Digest = std::array<uint8_t, 16>;

Sha256Digest sha256(std::string_view bytes);
Sha1Digest sha1(std::string_view bytes);
Md5Digest md5(std::string_view bytes);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Lower-case hex forms of the same digests.
std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

// SHA-256 over data that arrives in pieces (large attachments streamed from disk).
class Sha256Stream {
 public:
  Sha256Stream();
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  crypto_hash_sha256_state state_;
};

// MD5 over data that arrives in pieces, beside a Sha256Stream when an attachment is read once.
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;
  void update(std::string_view bytes);
  Md5Digest finish();

 private:
  ::evp_md_ctx_st* ctx_;
};

}  // namespace orvik
