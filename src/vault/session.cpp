#include "vault/session.hpp"

#include "app_state.hpp"
#include "util/digest.hpp"
#include "util/utf8.hpp"

namespace orvik {

std::expected<std::shared_ptr<VaultSession>, std::string> current_vault(AppState& state) {
  std::lock_guard lock(state.vault_mutex);
  if (!state.vault) return std::unexpected("no vault is open");
  return state.vault;
}

std::string vault_id(std::string_view vault_root) { return sha1_hex(utf8_lossy(vault_root)).substr(0, 12); }

}  // namespace orvik
