/*
 * The returned copy is made before the guard unlocks, so no concurrent open can interfere.
 */
#include "commands/app_state.hpp"

namespace orvik {

std::expected<std::shared_ptr<VaultSession>, std::string> current_vault(AppState& state) {
  std::lock_guard lock(state.vault_mutex);
  if (!state.vault) return std::unexpected("no vault is open");
  return state.vault;
}

}  // namespace orvik
