// Command handlers of the updates and application placement.
#include "commands/groups.hpp"

#include <optional>
#include <vector>

#include "commands/app_state.hpp"
#include "update_txn/manifest_info.hpp"
#include "update_txn/update_log.hpp"
#include "util/build_info.hpp"
#include "util/executor.hpp"

namespace orvik {
namespace {

// The application data folder the setup hook recorded, or nothing before it has run.
std::optional<Path> data_folder(CommandCall& call) {
  auto state = call.app().state().get<AppState>();
  if (!state) return std::nullopt;
  return state->data_dir;
}

CommandResult null_or_error(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return OrderedJson(nullptr);
}

CommandResult update_log(CommandCall& call) {
  auto args = call.decode(arg<std::string>("line"));
  if (!args) return std::unexpected(args.error());
  auto& [line] = *args;
  return null_or_error(append_update_log(data_folder(call), line));
}

CommandResult update_installer_open(CommandCall& call) {
  return null_or_error(call.app().open_url(build_update_installer_url()));
}

CommandResult update_apk_open(CommandCall& call) { return null_or_error(call.app().open_url(build_update_apk_url())); }

CommandResult update_mobile_info(CommandCall&) {
  return run_blocking([] { return read_update_manifest_info(std::string(build_update_manifest_url())); });
}

}  // namespace

std::span<const CommandBinding> updates_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"update_log", update_log},
      {"update_installer_open", update_installer_open},
      {"update_apk_open", update_apk_open},
      {"update_mobile_info", update_mobile_info},
  };
  return bindings;
}

}  // namespace orvik
