// Command handlers of the desktop answers to phone-only commands.
#include "commands/groups.hpp"

#include <vector>

namespace orvik {

std::span<const CommandBinding> mobile_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
  };
  return bindings;
}

}  // namespace orvik
