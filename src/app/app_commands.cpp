// Command handlers of the application core and the UI shell, among them the five that are
// answered inline on the main thread, and the opening of the current vault.
#include "commands/groups.hpp"

#include <vector>

#include "app/app_state.hpp"
#include "commands/shell_commands.hpp"
#include "app/lib.hpp"
#include "app/lib_hooks.hpp"
#include "app/vault_open.hpp"
#include "util/executor.hpp"

namespace orvik {
namespace {

CommandResult glass_active(CommandCall&) { return Json(glass_applied()); }

CommandResult window_state_get(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return window_state_get_answer(call.app(), *state);
}

CommandResult window_state_set(CommandCall& call) {
  auto args = call.decode(arg<bool>("on"), state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [on, state] = *args;
  return window_state_set_answer(call.app(), *state, on);
}

CommandResult open_files_take(CommandCall&) {
  Json paths = Json::array();
  for (auto& path : take_pending_open_files()) paths.push_back(std::move(path));
  return paths;
}

CommandResult menu_set_lang(CommandCall& call) {
  auto args = call.decode(arg<std::string>("lang"));
  if (!args) return std::unexpected(args.error());
  auto& [lang] = *args;
  if (auto installed = install_app_menu(call.app(), lang); !installed) return std::unexpected(installed.error());
  return Json(nullptr);
}

// The save-as of the page: the write runs on the blocking pool, off the command's worker.
CommandResult file_write(CommandCall& call) {
  auto args = call.decode(arg<std::string>("path"), arg<std::string>("data"));
  if (!args) return std::unexpected(args.error());
  auto& [path, data] = *args;
  auto written = run_blocking([path = std::move(path), data = std::move(data)] { return write_user_file(path, data); });
  if (!written) return std::unexpected(written.error());
  return Json(nullptr);
}

CommandResult vault_get(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return vault_get_answer(state->data_dir);
}

// Opens the folder as the current vault (creating a vault in an empty or missing folder) and
// answers {path, notes, notebooks, tags}.
CommandResult vault_open(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("path"));
  if (!args) return std::unexpected(args.error());
  auto& [state, path] = *args;
  return orvik::vault_open(call.app(), *state, path);
}

}  // namespace

std::span<const CommandBinding> app_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"glass_active", glass_active},
      {"window_state_get", window_state_get},
      {"window_state_set", window_state_set},
      {"open_files_take", open_files_take},
      {"menu_set_lang", menu_set_lang},
      {"file_write", file_write},
      {"vault_get", vault_get},
      {"vault_open", vault_open},
  };
  return bindings;
}

}  // namespace orvik
