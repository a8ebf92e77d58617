// Command handlers of the sync with a server.
#include "commands/groups.hpp"

#include <vector>

#include "app/sync_control.hpp"

namespace orvik {
namespace {

CommandResult sync_config_get_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return sync_config_get(*state);
}

CommandResult sync_config_set_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), optional_arg<bool>("force"), arg<std::string>("mode"),
                          optional_arg<std::string>("url"), optional_arg<std::string>("token"),
                          optional_arg<std::string>("device"), optional_arg<std::string>("folder"),
                          optional_arg<std::string>("cloudUrl"), optional_arg<std::string>("cloudUser"),
                          optional_arg<std::string>("cloudPassword"), optional_arg<std::string>("cloudFolder"));
  if (!args) return std::unexpected(args.error());
  auto& [state, force, mode, url, token, device, folder, cloud_url, cloud_user, cloud_password, cloud_folder] = *args;
  SyncConfigRequest request{force.value_or(false), mode, url, token, device, folder,
                            cloud_url, cloud_user, cloud_password, cloud_folder};
  return sync_config_set(*state, request);
}

CommandResult sync_now_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  if (auto woken = sync_now(*state); !woken) return std::unexpected(woken.error());
  return nullptr;
}

CommandResult sync_wake_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  sync_wake(*state);
  return nullptr;
}

CommandResult sync_status_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return sync_status(*state);
}

}  // namespace

std::span<const CommandBinding> sync_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"sync_config_get", sync_config_get_command},
      {"sync_config_set", sync_config_set_command},
      {"sync_now", sync_now_command},
      {"sync_wake", sync_wake_command},
      {"sync_status", sync_status_command},
  };
  return bindings;
}

}  // namespace orvik
