#include "notelock/lock_entries.hpp"

#include "notelock/key_archive.hpp"

namespace orvik {

std::expected<Json, std::string> read_vault_json(const Path& vault) {
  auto value = read_json_file(vault / "vault.json");
  // Every pair this device reads stays on it, whatever later happens to the vault's copy.
  if (value) archive_key_pairs(vault, *value);
  return value;
}

}  // namespace orvik
