// Command handlers of the note lock and encrypted notebooks.
#include "commands/groups.hpp"

#include <vector>

namespace orvik {

std::span<const CommandBinding> notelock_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
  };
  return bindings;
}

}  // namespace orvik
