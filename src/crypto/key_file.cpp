/*
 * Wraps a 32-byte key under a password into a JSON object and unwraps it again. Both directions
 * run the password and salt through derive_key_argon2id and use the result as the cipher key for
 * the wrapped bytes, so a wrong password shows up only as a tag that does not verify. Opening
 * checks format, KDF name, cost ranges and member sizes before the expensive derivation starts.
 * Failures come back as texts in the `expected`, except a failing random source, which throws.
 */
#include "crypto/key_file.hpp"

#include <argon2.h>

#include <fmt/format.h>

#include <optional>

#include "crypto/aead.hpp"
#include "crypto/labels.hpp"
#include "crypto/messages.hpp"
#include "crypto/random.hpp"
#include "crypto/sealed.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"

namespace orvik::crypto {
namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kMinSaltBytes = 8;
// These bounds are inclusive. The costs come from the file and are spent before the password can
// be judged, so the upper bounds cap what one opening may use: 1048576 KiB is 1 GiB.
constexpr uint64_t kMinMemory = 8, kMaxMemory = 1048576;
constexpr uint64_t kMinPasses = 1, kMaxPasses = 10;
constexpr uint64_t kMinLanes = 1, kMaxLanes = 4;

std::string text(std::string_view fixed) { return std::string(fixed); }

// A cost member as the reader sees it: a non-negative JSON integer with its whole value; anything
// else (missing, negative, a float such as 65536.0, text) counts as 0.
uint64_t cost_member(const Json& kdf, const char* name) {
  auto it = kdf.find(name);
  if (it == kdf.end()) return 0;
  // The unsigned case goes first because is_number_integer() is also true for unsigned values, and
  // reading 2^63 as int64_t would make it negative.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    // The 0 given for a negative or unusable value lies below every minimum in open_key_file, so
    // it ends there as "out of range" and needs no error of its own.
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  return 0;
}

// Judged by JSON type as well as value: 1 passes, while 1.0, true and "1" do not.
bool is_integer_one(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() == 1;
  if (v.is_number_integer()) return v.get<int64_t>() == 1;
  return false;
}

// A top-level text member, base64-decoded: a missing member or one that is not text reads as zero
// bytes; text that does not decode is "key file: bad <name>".
std::expected<std::string, std::string> bytes_member(const Json& file, const char* name) {
  const std::string* value = json_string_member(file, name);
  if (!value) return std::string();
  auto decoded = base64_decode(*value);
  if (!decoded) return std::unexpected(fmt::format(fmt::runtime(messages::kBadMember), name));
  return std::move(*decoded);
}

}  // namespace

std::expected<SecureBytes, std::string> derive_key_argon2id(std::string_view password, std::string_view salt,
                                                            const Argon2Cost& cost) {
  SecureBytes out(kKeyBytes);
  // libargon2 rather than libsodium's pwhash: files with 2 to 4 lanes or a salt other than 16
  // bytes must open. It wipes its working memory before releasing it.
  int rc = argon2id_hash_raw(cost.t, cost.m, cost.p, password.data(), password.size(), salt.data(), salt.size(),
                             out.data(), out.size());
  // Costs and salt length are not checked before the call; Argon2's own refusal becomes the error.
  // Four lanes with m = 8 pass the range check of open_key_file, for example, but are refused here
  // because Argon2 wants 8 KiB per lane.
  if (rc != ARGON2_OK) return std::unexpected(fmt::format(fmt::runtime(messages::kArgon2), argon2_error_message(rc)));
  return out;
}

std::expected<Json, std::string> create_vault_key_file(std::string_view password, const SecureBytes& key) {
  if (password.empty()) return std::unexpected(text(messages::kPasswordEmpty));
  if (key.size() != kKeyBytes) return std::unexpected(text(messages::kExpected32Bytes));
  SecureBytes salt = random_bytes(kSaltBytes);
  SecureBytes nonce = random_bytes(kNonceBytes);
  auto derived = derive_key_argon2id(password, salt.view(), kKeyFileCost);
  if (!derived) return std::unexpected(derived.error());
  // 32 key bytes and the 16-byte tag: aead_encrypt writes 48 bytes through a bare pointer, so the
  // string must have its full size beforehand.
  std::string wrapped(kKeyBytes + kTagBytes, '\0');
  if (!aead_encrypt(reinterpret_cast<uint8_t*>(wrapped.data()), key.view(), labels::kKeyFileAad, nonce.view(),
                    *derived)) {
    return std::unexpected(text(messages::kWrapFailed));  // does not happen for 32 bytes
  }
  // The cost and salt are stored in clear because the reader needs them to repeat the derivation.
  // The tag does not cover them directly, but a change to either yields another derived key, and
  // the wrapped key then does not open.
  return Json{
      {"v", 1},
      {"kdf", Json{{"alg", "argon2id"}, {"m", kKeyFileCost.m}, {"t", kKeyFileCost.t}, {"p", kKeyFileCost.p}}},
      {"salt", base64_encode(salt.view())},
      {"nonce", base64_encode(nonce.view())},
      {"wrapped", base64_encode(wrapped)},
      {"kid", vault_key_id(key)},
  };
}

std::expected<SecureBytes, std::string> open_key_file(const Json& file, std::string_view password) {
  // contains() must come before file["v"]: on a const object, operator[] with a missing key is
  // undefined behaviour.
  if (!file.is_object() || !file.contains("v") || !is_integer_one(file["v"])) {
    return std::unexpected(text(messages::kUnknownFormat));
  }
  auto kdf = file.find("kdf");
  if (kdf == file.end() || !kdf->is_object()) return std::unexpected(text(messages::kUnknownKdf));
  const std::string* alg = json_string_member(*kdf, "alg");
  if (!alg || *alg != "argon2id") return std::unexpected(text(messages::kUnknownKdf));
  // Compared on the whole 64-bit value: 2^32 + 8 must not pass as 8.
  uint64_t m = cost_member(*kdf, "m"), t = cost_member(*kdf, "t"), p = cost_member(*kdf, "p");
  if (m < kMinMemory || m > kMaxMemory || t < kMinPasses || t > kMaxPasses || p < kMinLanes || p > kMaxLanes) {
    return std::unexpected(text(messages::kKdfOutOfRange));
  }
  auto salt = bytes_member(file, "salt");
  if (!salt) return std::unexpected(salt.error());
  auto nonce = bytes_member(file, "nonce");
  if (!nonce) return std::unexpected(nonce.error());
  auto wrapped = bytes_member(file, "wrapped");
  if (!wrapped) return std::unexpected(wrapped.error());
  // A missing salt or nonce was read as zero bytes and is caught here. A missing `wrapped` passes
  // this point and fails in aead_decrypt, being shorter than a tag.
  if (nonce->size() != kNonceBytes || salt->size() < kMinSaltBytes) {
    return std::unexpected(text(messages::kBadNonceOrSalt));
  }
  // The narrowing loses nothing, since the range check above left no value over 1048576.
  Argon2Cost cost{static_cast<uint32_t>(m), static_cast<uint32_t>(t), static_cast<uint32_t>(p)};
  auto derived = derive_key_argon2id(password, *salt, cost);
  if (!derived) return std::unexpected(derived.error());
  auto plain = aead_decrypt(*wrapped, labels::kKeyFileAad, *nonce, *derived);
  if (!plain) return std::unexpected(wrong_password_error());
  // A tag that verifies says nothing about length: a file made elsewhere with the right password
  // could hold 16 bytes, which no user of the key could work with.
  if (plain->size() != kKeyBytes) return std::unexpected(text(messages::kExpected32Bytes));
  return std::move(*plain);
}

std::string vault_key_id(const SecureBytes& key) {
  Sha256Digest mac = hmac_sha256(key.view(), labels::kKeyIdMessage);
  // Eight of the 32 MAC bytes give the 16 hex digits. The id depends on the key alone, so the same
  // key wrapped under another password keeps its id.
  return to_hex(std::span<const uint8_t>(mac.data(), 8));
}

std::string wrong_password_error() { return text(messages::kWrongPassword); }

}  // namespace orvik::crypto
