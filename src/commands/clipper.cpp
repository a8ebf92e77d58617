// Command handlers of the clipper, share inbox and Telegram.
#include "commands/groups.hpp"

#include <vector>

namespace orvik {

std::span<const CommandBinding> clipper_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
  };
  return bindings;
}

}  // namespace orvik
