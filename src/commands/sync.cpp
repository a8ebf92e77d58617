// Command handlers of the sync with a server.
#include "commands/groups.hpp"

#include <vector>

#include "commands/sync_control.hpp"
#include "sync/download.hpp"
#include "sync/modes.hpp"
#include "sync/stuck.hpp"
#include "util/executor.hpp"

namespace orvik {
namespace {

// Works with sync off too, since it reads the stored settings and not the engine slot.
CommandResult sync_config_get_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return sync_config_get(*state);
}

// Only `mode` is required. `force` falls back to false, and the other settings stay optionals, so
// sync_config_set can tell a setting that was not sent from one sent as an empty string.
CommandResult sync_config_set_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), optional_arg<bool>("force"), arg<std::string>("mode"),
                          optional_arg<std::string>("url"), optional_arg<std::string>("token"),
                          optional_arg<std::string>("device"), optional_arg<std::string>("folder"),
                          optional_arg<std::string>("cloudUrl"), optional_arg<std::string>("cloudUser"),
                          optional_arg<std::string>("cloudPassword"), optional_arg<std::string>("cloudFolder"));
  if (!args) return std::unexpected(args.error());
  auto& [state, force, mode, url, token, device, folder, cloud_url, cloud_user, cloud_password, cloud_folder] = *args;
  // The request is filled by position. Eight of its values are optional strings in a row, so two
  // swapped names would still compile and store a value under the wrong setting; keep this order,
  // the binding above and the decoder list in step.
  SyncConfigRequest request{force.value_or(false), mode, url, token, device, folder,
                            cloud_url, cloud_user, cloud_password, cloud_folder};
  return sync_config_set(*state, request);
}

// A null answer means the worker was woken, not that a cycle has finished; sync_status reports the
// state. With sync off this command fails.
CommandResult sync_now_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  if (auto woken = sync_now(*state); !woken) return std::unexpected(woken.error());
  return nullptr;
}

// Unlike sync_now this succeeds with sync off too, so a caller can send it without knowing whether
// an engine runs.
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

// Sync being off is no error here: the caller gets the empty answer and needs no special case for
// it.
CommandResult sync_migration_held_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  auto engine = sync_handle_or_off(*state);
  if (!engine) return empty_migration_held();
  // The task holds its own shared handle. If the settings change empties the slot meanwhile, the
  // engine object still lives until the task ends, though it may already have been stopped.
  return run_blocking([engine = *engine] { return migration_held(*engine); });
}

CommandResult sync_notebook_modes_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"));
  if (!args) return std::unexpected(args.error());
  auto& [state] = *args;
  return sync_notebook_modes(*state);
}

// This system keeps no per-notebook sizes; the panel shows none.
CommandResult sync_notebook_sizes_command(CommandCall&) { return nullptr; }

// The counts are widened to uint64_t so that they enter the JSON as unsigned numbers. `kept`
// counts notes that were left in place.
OrderedJson removal_counts_json(const LocalRemoval& counts) {
  OrderedJson out = OrderedJson::object();
  out["removed"] = static_cast<uint64_t>(counts.removed);
  out["kept"] = static_cast<uint64_t>(counts.kept);
  return out;
}

// The mode text is not checked here; set_notebook_mode judges it and its error is passed on. The
// answer carries removal counts because a mode change can remove local notes.
CommandResult sync_notebook_mode_set_command(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("notebook"), arg<std::string>("mode"));
  if (!args) return std::unexpected(args.error());
  auto& [state, notebook, mode] = *args;
  auto engine = sync_handle_or_off(*state);
  if (!engine) return std::unexpected(engine.error());
  return run_blocking([engine = *engine, notebook = std::move(notebook), mode = std::move(mode)]() -> CommandResult {
    auto counts = set_notebook_mode(*engine, notebook, mode);
    if (!counts) return std::unexpected(counts.error());
    return removal_counts_json(*counts);
  });
}

// Decodes `id`, takes the running engine (or fails as sync_handle_or_off does) and runs
// body(engine, id) as one task on the blocking pool.
template <typename Body>
CommandResult on_engine_with_id(CommandCall& call, Body body) {
  auto args = call.decode(state_arg<AppState>("state"), arg<std::string>("id"));
  if (!args) return std::unexpected(args.error());
  auto& [state, id] = *args;
  auto engine = sync_handle_or_off(*state);
  if (!engine) return std::unexpected(engine.error());
  // `body` is copied into the task and gets references to the task's own engine handle and id. It
  // may use them while it runs but must not keep them, since both go away with the task.
  return run_blocking([engine = *engine, id = std::move(id), body]() -> CommandResult { return body(*engine, id); });
}

// Returns null once sync_download_note has succeeded, so the answer comes after the download call
// and not when it is queued.
CommandResult sync_note_download_command(CommandCall& call) {
  return on_engine_with_id(call, [](SyncEngine& engine, const std::string& id) -> CommandResult {
    if (auto done = sync_download_note(engine, id); !done) return std::unexpected(done.error());
    return nullptr;
  });
}

// Passes a list of one id to the removal that works on several notes, then turns its counts into a
// yes or no for this note.
CommandResult sync_note_remove_command(CommandCall& call) {
  return on_engine_with_id(call, [](SyncEngine& engine, const std::string& id) -> CommandResult {
    auto counts = remove_local_notes(engine, {id});
    if (!counts) return std::unexpected(counts.error());
    // A note that was kept is a failure for a caller who asked to remove just that one. Counts of
    // removed 0 and kept 1 give this message; removed 1 and kept 0 give {"removed": 1}. The `kept`
    // count is left out of the answer because it is zero past this point.
    if (counts->kept != 0)
      return std::unexpected(std::string("this note has changes that are not on the server yet; try again after sync"));
    OrderedJson out = OrderedJson::object();
    out["removed"] = static_cast<uint64_t>(counts->removed);
    return out;
  });
}

}  // namespace

// Built on the first call and kept for the life of the program, so the span does not dangle.
// Handlers carry the suffix `_command` because names such as sync_now and sync_wake already belong
// to the functions they call.
std::span<const CommandBinding> sync_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"sync_config_get", sync_config_get_command},
      {"sync_config_set", sync_config_set_command},
      {"sync_now", sync_now_command},
      {"sync_wake", sync_wake_command},
      {"sync_status", sync_status_command},
      {"sync_migration_held", sync_migration_held_command},
      {"sync_notebook_modes", sync_notebook_modes_command},
      {"sync_notebook_sizes", sync_notebook_sizes_command},
      {"sync_notebook_mode_set", sync_notebook_mode_set_command},
      {"sync_note_download", sync_note_download_command},
      {"sync_note_remove", sync_note_remove_command},
  };
  return bindings;
}

}  // namespace orvik
