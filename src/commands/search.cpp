// Command handlers of the search.
#include "commands/groups.hpp"

#include <vector>

namespace orvik {

std::span<const CommandBinding> search_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
  };
  return bindings;
}

}  // namespace orvik
