// Command handlers of the notes and organisation.
#include "commands/groups.hpp"

#include <vector>

namespace orvik {

std::span<const CommandBinding> notes_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
  };
  return bindings;
}

}  // namespace orvik
