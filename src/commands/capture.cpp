// Command handlers of screen and app capture.
#include "commands/groups.hpp"

#include <vector>

#include "platform/capture_access.hpp"

namespace orvik {
namespace {

// {kind}: nothing on this system opens a settings pane, so the answer is what would help.
CommandResult capture_permission_fix_command(CommandCall& call) {
  auto args = call.decode(arg<std::string>("kind"));
  if (!args) return std::unexpected(args.error());
  auto& [kind] = *args;
  auto fixed = capture_permission_fix(*desktop_session(), kind);
  if (!fixed) return std::unexpected(fixed.error());
  return OrderedJson(nullptr);
}

}  // namespace

std::span<const CommandBinding> capture_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"capture_permission_fix", capture_permission_fix_command},
  };
  return bindings;
}

}  // namespace orvik
