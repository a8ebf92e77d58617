// Command handlers of the merge and conflicts.
#include "commands/groups.hpp"

#include <vector>

namespace orvik {

std::span<const CommandBinding> merge_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
  };
  return bindings;
}

}  // namespace orvik
