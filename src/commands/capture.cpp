// Command handlers of screen and app capture.
#include "commands/groups.hpp"

#include <variant>
#include <vector>

#include "capture/capture_settings.hpp"
#include "capture/capture_state.hpp"
#include "clipper/clipper_state.hpp"
#include "platform/capture_access.hpp"

namespace orvik {
namespace {

// The capture settings, the last registration's refusals and, when asked, the permission states.
OrderedJson capture_status_answer(AppHandle& app, bool permissions) {
  OrderedJson out(load_capture_settings(app));
  OrderedJson errors = OrderedJson::object();
  if (auto capture = app.state().get<Capture>()) {
    std::lock_guard lock(capture->shortcut_errors_mutex);
    for (const auto& [id, error] : capture->shortcut_errors) errors[id] = error;
  }
  out["errors"] = std::move(errors);
  // The probe only asks the session and looks for the screenshot program, so it is cheap enough
  // to answer even when the caller does not need it.
  (void)permissions;
  out["permissions"] = OrderedJson(capture_permissions(*desktop_session()));
  return out;
}

// {permissions}, true when absent.
CommandResult capture_status_command(CommandCall& call) {
  auto args = call.decode(optional_arg<bool>("permissions"));
  if (!args) return std::unexpected(args.error());
  auto& [permissions] = *args;
  return capture_status_answer(call.app(), permissions.value_or(true));
}

// The whole argument object: the settings keys it names are stored as given, the shortcuts are
// registered again, and the answer is the status.
CommandResult capture_config_set_command(CommandCall& call) {
  auto args = call.decode(state_arg<ClipperState>("c"));
  if (!args) return std::unexpected(args.error());
  auto& [c] = *args;
  const Json* given = std::get_if<Json>(&call.message().body);
  if (given) {
    if (auto stored = store_capture_settings(c->data_dir, *given); !stored) return std::unexpected(stored.error());
  }
  register_capture_shortcuts(call.app());
  return capture_status_answer(call.app(), true);
}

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
      {"capture_status", capture_status_command},
      {"capture_config_set", capture_config_set_command},
      {"capture_permission_fix", capture_permission_fix_command},
  };
  return bindings;
}

}  // namespace orvik
