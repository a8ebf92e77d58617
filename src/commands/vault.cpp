// Command handlers of the vault store.
#include "commands/groups.hpp"

#include <vector>

#include "app_state.hpp"
#include "util/executor.hpp"
#include "vault/create.hpp"

namespace orvik {
namespace {

CommandResult vault_probe(CommandCall& call) {
  auto args = call.decode(arg<std::string>("path"));
  if (!args) return std::unexpected(args.error());
  auto& [path] = *args;
  return run_blocking([path] { return vault_probe_answer(probe_vault_folder(path)); });
}

CommandResult vault_get(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return vault_get_answer(state->data_dir);
}

}  // namespace

std::span<const CommandBinding> vault_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"vault_probe", vault_probe},
      {"vault_get", vault_get},
  };
  return bindings;
}

}  // namespace orvik
