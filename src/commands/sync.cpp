// Command handlers of the sync with a server.
#include "commands/groups.hpp"

#include <vector>

namespace orvik {

std::span<const CommandBinding> sync_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
  };
  return bindings;
}

}  // namespace orvik
