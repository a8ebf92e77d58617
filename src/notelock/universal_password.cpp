/*
 * Re-wraps the secret of a vault's universal key pair under a new password, leaving the pair
 * itself unchanged. The old password opens the secret and a new key file is built from it; then
 * vault.json is locked, read again and rewritten. The new entry gets a stamp based on those
 * already known for the pair, and after the write it is archived and the secret placed in the
 * note-lock session.
 */
#include "notelock/universal_password.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "crypto/key_file.hpp"
#include "crypto/note_key.hpp"
#include "notelock/key_archive.hpp"
#include "notelock/lock_entries.hpp"
#include "notelock/universal_key.hpp"
#include "notelock/unlock_session.hpp"
#include "util/clock.hpp"
#include "util/digest.hpp"
#include "util/utf8.hpp"
#include "vault/atomic_write.hpp"

namespace orvik {
namespace {

constexpr size_t kMinPasswordChars = 8;
constexpr int64_t kMaxStamp = std::numeric_limits<int64_t>::max();

// An entry's "at": a missing, negative or non-integer value counts as 0.
int64_t stamp_of(const Json& entry) {
  auto it = entry.find("at");
  if (it == entry.end()) return 0;
  // Tested first because is_number_integer accepts unsigned numbers too. A value above the signed
  // maximum is clamped, since a plain cast would make it negative.
  if (it->is_number_unsigned()) {
    uint64_t at = it->get<uint64_t>();
    return at > static_cast<uint64_t>(kMaxStamp) ? kMaxStamp : static_cast<int64_t>(at);
  }
  if (it->is_number_integer()) return std::max<int64_t>(it->get<int64_t>(), 0);
  return 0;
}

// The largest "at" among the wrappings of the pair `fingerprint` in the edited value and in this
// device's archive.
int64_t largest_known_stamp(const Json& vault_json, const std::string& fingerprint) {
  int64_t largest = 0;
  auto consider = [&](const Json& pair) {
    // An entry without a fingerprint compares unequal and is ignored.
    if (public_key_fingerprint(pair) == fingerprint) largest = std::max(largest, stamp_of(pair));
  };
  for (const auto& pair : vault_key_pairs(vault_json)) consider(pair);
  for (const auto& block : key_archive_blocks()) {
    if (!block.is_object()) continue;
    auto it = block.find("block");
    if (it != block.end() && it->is_object()) consider(*it);
  }
  return largest;
}

}  // namespace

std::expected<void, std::string> check_new_password_length(std::string_view password) {
  // Four letters of two bytes each fill 8 bytes but count as 4, and are refused.
  if (utf8_scalar_count(password) < kMinPasswordChars) {
    return std::unexpected("the password must be at least 8 characters");
  }
  return {};
}

std::expected<void, std::string> change_universal_password(const Path& vault, std::string_view old_password,
                                                           std::string_view new_password) {
  if (auto length = check_new_password_length(new_password); !length) return length;
  // Reading vault.json here files the wrapping under the old password into the archive first.
  auto secret = universal_secret_from_vault(vault, old_password);
  if (!secret) return std::unexpected(secret.error());
  // Built before the lock is taken, so others waiting for vault.json are not held up by the key
  // derivation.
  auto key_file = crypto::create_vault_key_file(new_password, *secret);
  if (!key_file) return std::unexpected(key_file.error());

  std::lock_guard lock(vault_json_lock());
  const Path file = vault / "vault.json";
  auto value = read_json_file(file);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object() || !(*value)["notePassword"].is_object()) {
    // The pair went away between the check and the lock.
    return std::unexpected("the universal password is not set");
  }
  Json& pair = (*value)["notePassword"];
  pair["secret"] = std::move(*key_file);
  const std::string fingerprint = sha256_hex(crypto::x25519_public_key(*secret));
  // The entry still carries its old "at" here, so that stamp is counted as well.
  const int64_t largest = largest_known_stamp(*value, fingerprint);
  // With a largest known stamp of 2000, a clock at 1500 gives 2001 and a clock at 5000 gives 5000.
  // At the maximum, adding 1 would overflow, so the stamp stays there.
  pair["at"] = std::max(now_ms(), largest == kMaxStamp ? kMaxStamp : largest + 1);
  if (auto written = write_json_file(file, *value); !written) return std::unexpected(written.error());

  archive_key_pairs(vault, *value);
  set_session_universal_secret(vault, *secret);
  return {};
}

}  // namespace orvik
