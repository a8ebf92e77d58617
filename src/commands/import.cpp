// Command handlers of the import and sample content.
#include "commands/groups.hpp"

#include <vector>

namespace orvik {

std::span<const CommandBinding> import_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
  };
  return bindings;
}

}  // namespace orvik
