// Command handlers of the updates and application placement.
#include "commands/groups.hpp"

#include <optional>
#include <vector>

#include "app_location/location.hpp"
#include "app_location/move.hpp"
#include "commands/app_state.hpp"
#include "platform/executable.hpp"
#include "update_txn/manifest_info.hpp"
#include "update_txn/record.hpp"
#include "update_txn/relaunch.hpp"
#include "update_txn/txn_commands.hpp"
#include "update_txn/update_log.hpp"
#include "util/build_info.hpp"
#include "util/executor.hpp"

namespace orvik {
namespace {

// The application data folder the setup hook recorded, or nothing before it has run.
std::optional<Path> data_folder(CommandCall& call) {
  auto state = call.app().state().get<AppState>();
  // Before the setup hook has run there is no state to read from, so callers get an empty
  // optional. Some pass it on as it is, while those that need a real path answer an error of their
  // own.
  if (!state) return std::nullopt;
  return state->data_dir;
}

// Maps a result without a value to a command answer: success becomes JSON null and the error text
// goes through unchanged.
CommandResult null_or_error(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return OrderedJson(nullptr);
}

CommandResult update_log(CommandCall& call) {
  auto args = call.decode(arg<std::string>("line"));
  if (!args) return std::unexpected(args.error());
  auto& [line] = *args;
  // The folder goes on as an optional, so the case without a folder is left to append_update_log.
  return null_or_error(append_update_log(data_folder(call), line));
}

CommandResult update_installer_open(CommandCall& call) {
  return null_or_error(call.app().open_url(build_update_installer_url()));
}

CommandResult update_apk_open(CommandCall& call) { return null_or_error(call.app().open_url(build_update_apk_url())); }

CommandResult update_mobile_info(CommandCall&) {
  return run_blocking([] { return read_update_manifest_info(std::string(build_update_manifest_url())); });
}

// Gathers what the transaction calls need to know about the running application. The executable
// path is handed on unchecked, so a failed lookup does not stop the command here.
TxnRunning running_of(CommandCall& call) {
  return TxnRunning{data_folder(call), executable_path(), call.app().context().version};
}

CommandResult app_txn_begin(CommandCall& call) {
  auto args = call.decode(arg<std::string>("kind"), arg<std::string>("toVersion"));
  if (!args) return std::unexpected(args.error());
  auto& [kind, to_version] = *args;
  // Checked before any work is queued: a kind such as "install" answers an error that quotes it,
  // and no transaction is begun.
  if (kind != "update") return std::unexpected("unknown transaction kind " + quoted_text(kind));
  // The init captures are evaluated here, before the body runs, so the body works on its own
  // copies and does not touch the call or its decoded arguments.
  auto id = run_blocking([running = running_of(call), to = to_version] { return begin_update_txn(running, to); });
  if (!id) return std::unexpected(id.error());
  return OrderedJson(*id);
}

// Confirm and abort report to the log only; a body that dies answers the run time's text.
CommandResult app_txn_confirm(CommandCall& call) {
  auto done = run_blocking([running = running_of(call)] { (void)confirm_update_txn(running); });
  if (!done) return std::unexpected(done.error());
  return OrderedJson(nullptr);
}

CommandResult app_txn_abort(CommandCall& call) {
  auto args = call.decode(arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto& [id] = *args;
  // The id is copied into the closure because the decoded arguments belong to this handler's
  // frame.
  auto done = run_blocking([running = running_of(call), id = id] { (void)abort_update_txn(running, id); });
  if (!done) return std::unexpected(done.error());
  return OrderedJson(nullptr);
}

// A body that dies answers true: better a page that thinks a transaction is pending than one
// that confirms blindly.
CommandResult app_txn_pending(CommandCall& call) {
  auto pending = run_blocking([folder = data_folder(call)] { return update_txn_pending(folder); });
  return OrderedJson(pending ? *pending : true);
}

CommandResult app_relaunch_updated(CommandCall& call) {
  // Executable, bundle and data folder are all settled before the helper is started, so a failure
  // in one of these lookups answers an error with nothing launched.
  auto exe = executable_path();
  if (!exe) return std::unexpected(exe.error());
  auto bundle = enclosing_app_bundle(*exe);
  if (!bundle) return std::unexpected(std::string("no app bundle"));
  auto folder = data_folder(call);
  if (!folder) return std::unexpected(std::string("no app data folder"));
  RelaunchArgs relaunch;
  relaunch.bundle = *bundle;
  relaunch.log_file = *folder / kUpdateLogName;
  return null_or_error(run_relocation_helper(relaunch));
}

// Never an error: a probe that fails or dies answers the default report (kind "ok", no path).
CommandResult app_location(CommandCall&) {
  // The explicit return type lets the body give either a location or the probe's error. Both a
  // failed probe and a body that died then arrive as one empty result, which the last line turns
  // into the default report.
  auto location = run_blocking([]() -> std::expected<AppLocation, std::string> {
    auto probe = app_location_info();
    if (!probe) return std::unexpected(probe.error());
    return location_kind(*probe);
  });
  return app_location_json(location ? *location : AppLocation{});
}

CommandResult app_move_to_applications(CommandCall& call) {
  // Tested before the move, because the helper's arguments are built from this folder afterwards.
  // Without it the command ends with nothing moved.
  auto folder = data_folder(call);
  if (!folder) return std::unexpected(std::string("no app data folder"));
  auto moved = run_blocking([folder = *folder, version = call.app().context().version] {
    return move_to_applications(folder, version, system_placement());
  });
  if (!moved) return std::unexpected(moved.error());
  // The helper is started after the move has succeeded, since its arguments come from the move's
  // result. An error at this point therefore reports the relaunch, not the move.
  if (auto started = run_relocation_helper(move_relaunch_args(*moved, *folder)); !started)
    return std::unexpected(started.error());
  return move_result_json(*moved);
}

CommandResult app_fix_translocation(CommandCall& call) {
  auto fix = run_blocking([] { return fix_translocation(system_placement()); });
  if (!fix) return std::unexpected(fix.error());
  auto folder = data_folder(call);
  if (!folder) return std::unexpected(std::string("no app data folder"));
  RelaunchArgs relaunch;
  // The relaunch targets the original path that the fix reported, not the path of the running
  // executable.
  relaunch.bundle = fix->original_path;
  relaunch.log_file = *folder / kUpdateLogName;
  if (auto started = run_relocation_helper(relaunch); !started) return std::unexpected(started.error());
  return translocation_fix_json(*fix);
}

}  // namespace

// The table is a function-local static, built on the first call and kept until the process ends,
// so the returned span stays valid for its callers. A handler can be reached through this table
// once it has a line here.
std::span<const CommandBinding> updates_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"update_log", update_log},
      {"update_installer_open", update_installer_open},
      {"update_apk_open", update_apk_open},
      {"update_mobile_info", update_mobile_info},
      {"app_txn_begin", app_txn_begin},
      {"app_txn_confirm", app_txn_confirm},
      {"app_txn_abort", app_txn_abort},
      {"app_txn_pending", app_txn_pending},
      {"app_relaunch_updated", app_relaunch_updated},
      {"app_location", app_location},
      {"app_move_to_applications", app_move_to_applications},
      {"app_fix_translocation", app_fix_translocation},
  };
  return bindings;
}

}  // namespace orvik
