// Command handlers of the merge and conflicts.
#include "commands/groups.hpp"

#include <vector>

#include "commands/app_state.hpp"
#include "commands/on_vault.hpp"
#include "merge/conflicts.hpp"
#include "merge/resolve.hpp"
#include "util/secure_buffer.hpp"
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

// Settles one note copy by the side chosen. The password is moved into a wiping buffer at once and
// the decoded text wiped; both are gone when the call ends, whatever its outcome.
CommandResult conflict_resolve(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("path"), arg<bool>("take"),
                          optional_arg<std::string>("password"), optional_arg<bool>("allowLost"));
  if (!args) return std::unexpected(args.error());
  auto& [state, path, take, password, allow_lost] = *args;
  std::optional<SecureBytes> secret;
  if (password) {
    if (!password->empty()) secret.emplace(*password);
    secure_wipe(password->data(), password->size());
  }
  // The body finishes before the handler returns, so it may use the buffer in place.
  return on_open_vault(*state, [&path, take, &secret, allow = allow_lost.value_or(false)](
                                   VaultSession& vault) -> CommandResult {
    auto answer = resolve_conflict(vault, path, take, secret ? &*secret : nullptr, allow);
    if (!answer) return std::unexpected(answer.error());
    return *answer;
  });
}

}  // namespace

std::span<const CommandBinding> merge_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"conflicts_list", conflicts_list},
      {"conflicts_detail", conflicts_detail},
      {"conflicts_tidy", conflicts_tidy},
      {"conflict_resolve", conflict_resolve},
  };
  return bindings;
}

}  // namespace orvik
