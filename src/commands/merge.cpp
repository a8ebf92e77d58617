// Command handlers of the merge and conflicts.
#include "commands/groups.hpp"

#include <vector>

#include "commands/app_state.hpp"
#include "commands/on_vault.hpp"
#include "merge/conflicts.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

CommandResult conflicts_list(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return on_open_vault(*state, [](VaultSession& vault) -> CommandResult { return list_conflicts(vault.vault_root); });
}

CommandResult conflicts_detail(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return on_open_vault(*state, [](VaultSession& vault) -> CommandResult { return conflict_details(vault.vault_root); });
}

CommandResult conflicts_tidy(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return on_open_vault(*state, [](VaultSession& vault) -> CommandResult {
    auto settled = tidy_conflicts(vault.vault_root);
    if (!settled) return std::unexpected(settled.error());
    return *settled;
  });
}

}  // namespace

std::span<const CommandBinding> merge_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"conflicts_list", conflicts_list},
      {"conflicts_detail", conflicts_detail},
      {"conflicts_tidy", conflicts_tidy},
  };
  return bindings;
}

}  // namespace orvik
