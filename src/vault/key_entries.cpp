/*
 * Identifies key entries by a hash of their decoded public key and merges lists of them without
 * duplicates. Two entries count as the same key even if their other fields differ, and the one
 * already in the list is kept.
 */
#include "vault/key_entries.hpp"

#include <sodium.h>

#include <algorithm>

#include "util/digest.hpp"
#include "util/hex.hpp"
#include "util/sodium_init.hpp"

namespace orvik {

std::mutex& vault_json_lock() {
  // Never destroyed, so it stays usable during process exit.
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::string json_sha256_hex(const Json& value) {
  // With the replace handler, invalid UTF-8 in a text is substituted; the default handler would
  // throw.
  return sha256_hex(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<std::string> public_key_fingerprint(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("public");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  ensure_sodium();
  // Room for more than 32 bytes, so that a longer key is told apart from a failure.
  unsigned char key[48];
  size_t len = 0;
  if (sodium_base642bin(key, sizeof key, text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != 32)
    return std::nullopt;
  return to_hex(sha256(std::string_view(reinterpret_cast<const char*>(key), len)));
}

std::pair<std::optional<Json>, std::vector<Json>> notebook_lock_entries(const Json& value) {
  std::optional<Json> lock;
  std::vector<Json> retired;
  // A value that is not an object gives no lock and an empty list.
  if (!value.is_object()) return {lock, retired};
  if (auto it = value.find("lock"); it != value.end() && it->is_object()) lock = *it;
  if (auto it = value.find("lockRetired"); it != value.end() && it->is_array())
    retired.assign(it->begin(), it->end());
  return {lock, retired};
}

void merge_notebook_lock_entries(std::vector<Json>& list, const std::vector<Json>& entries) {
  for (const Json& entry : entries) {
    auto fp = public_key_fingerprint(entry);
    if (!fp) continue;
    // The growing list is searched for each entry, so a key occurring twice in entries is added
    // once. Held entries without a fingerprint never match.
    const bool held = std::any_of(list.begin(), list.end(),
                                  [&](const Json& e) { return public_key_fingerprint(e) == fp; });
    if (!held) list.push_back(entry);
  }
}

}  // namespace orvik
