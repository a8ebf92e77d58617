#include "notelock/lock_entries.hpp"

#include <sodium.h>

#include "notelock/key_archive.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"
#include "util/sodium_init.hpp"

namespace orvik {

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

std::expected<Json, std::string> read_vault_json(const Path& vault) {
  auto value = read_json_file(vault / "vault.json");
  // Every pair this device reads stays on it, whatever later happens to the vault's copy.
  if (value) archive_key_pairs(vault, *value);
  return value;
}

}  // namespace orvik
