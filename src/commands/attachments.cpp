// Command handlers of the attachments and text extraction.
#include "commands/groups.hpp"

#include <vector>

namespace orvik {

std::span<const CommandBinding> attachments_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
  };
  return bindings;
}

}  // namespace orvik
