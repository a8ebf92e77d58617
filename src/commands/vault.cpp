// Command handlers of the vault store.
#include "commands/groups.hpp"

#include <vector>

namespace orvik {

std::span<const CommandBinding> vault_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
  };
  return bindings;
}

}  // namespace orvik
