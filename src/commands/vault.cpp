// Command handlers of the vault store.
#include "commands/groups.hpp"

#include <vector>

#include "app_state.hpp"
#include "util/executor.hpp"
#include "vault/create.hpp"
#include "vault/open.hpp"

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

// Opens the folder as the current vault (creating a vault in an empty or missing folder) and
// answers {path, notes, notebooks, tags}.
CommandResult vault_open(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("path"));
  if (!args) return std::unexpected(args.error());
  auto& [state, path] = *args;
  return orvik::vault_open(call.app(), *state, path);
}

}  // namespace

std::span<const CommandBinding> vault_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"vault_probe", vault_probe},
      {"vault_get", vault_get},
      {"vault_open", vault_open},
  };
  return bindings;
}

}  // namespace orvik
