// Command handlers of the vault store. `vault_get` and `vault_open` remember and open the current
// vault with everything it starts: they are the application core's (app/app_commands.cpp).
#include "commands/groups.hpp"

#include <chrono>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/progress.hpp"
#include "index/rebuild.hpp"
#include "util/executor.hpp"
#include "vault/create.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

CommandResult vault_probe(CommandCall& call) {
  auto args = call.decode(arg<std::string>("path"));
  if (!args) return std::unexpected(args.error());
  auto& [path] = *args;
  return run_blocking([path] { return vault_probe_answer(probe_vault_folder(path)); });
}

// How often a call that waits for another caller's rebuild tells the page how far it got.
constexpr auto kRebuildProgressInterval = std::chrono::milliseconds(250);

void send_index_progress(AppHandle& app, uint64_t done, uint64_t total, bool rebuild) {
  // Progress only informs the page; a window that cannot take it changes nothing.
  (void)emit_progress(app, "index-progress", Progress{done, total, rebuild});
}

// While a rebuild of the session runs (started by another call), reports its counters every
// 250 ms; returns as soon as it ends, or at once when none runs.
void wait_for_rebuild(AppHandle& app, VaultSession& session) {
  while (session.rebuild_running) {
    send_index_progress(app, session.progress_done, session.progress_total, session.rebuild_running);
    session.wait_rebuild_end(kRebuildProgressInterval);
  }
}

OrderedJson catch_up_summary_json(const CatchUpSummary& summary) {
  OrderedJson out = OrderedJson::object();
  out["scanned"] = summary.scanned;
  out["updated"] = summary.updated;
  out["removed"] = summary.removed;
  out["conflicts"] = summary.conflicts;
  out["ms"] = summary.ms;
  out["errors"] = summary.errors;
  return out;
}

CommandResult sync_index_blocking(AppHandle& app, const std::shared_ptr<VaultSession>& session, bool full) {
  ProgressSink progress = [&app, &session](uint64_t done, uint64_t total) {
    send_index_progress(app, done, total, session->rebuild_running);
  };
  wait_for_rebuild(app, *session);
  auto summary = rebuild_index(*session, full, progress);
  if (!summary) return std::unexpected(summary.error());
  if (session->rebuild_running) {
    // Another call started a rebuild while this one caught up: what it catches up is only current
    // once it is done.
    wait_for_rebuild(app, *session);
    summary = rebuild_index(*session, false, progress);
    if (!summary) return std::unexpected(summary.error());
  }
  return catch_up_summary_json(*summary);
}

// Brings the index of the open vault in step with its files, or with `full` rebuilds it; waits
// for a rebuild of the same vault that is already running, sends `index-progress` to every
// window, and answers {scanned, updated, removed, conflicts, ms, errors} in that order.
CommandResult index_sync(CommandCall& call) {
  auto args = call.decode(state_arg<AppState>("state"), optional_arg<bool>("full"));
  if (!args) return std::unexpected(args.error());
  auto& [state, full] = *args;
  auto session = current_vault(*state);
  if (!session) return std::unexpected(session.error());
  AppHandle* app = &call.app();  // outlives every call
  return run_blocking([app, session = std::move(*session), full = full.value_or(false)] {
    return sync_index_blocking(*app, session, full);
  });
}

}  // namespace

std::span<const CommandBinding> vault_commands() {
  // One line per handler: {"<command>", <handler>},
  static const std::vector<CommandBinding> bindings = {
      {"vault_probe", vault_probe},
      {"index_sync", index_sync},
  };
  return bindings;
}

}  // namespace orvik
