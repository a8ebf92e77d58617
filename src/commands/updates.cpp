// Command handlers of the updates and application placement.
#include "commands/groups.hpp"

#include <vector>

namespace orvik {

std::span<const CommandBinding> updates_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
  };
  return bindings;
}

}  // namespace orvik
