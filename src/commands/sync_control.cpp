/*
 * Gives commands access to the engine slot, which is read and emptied only under its mutex. Work
 * that may take long gets a shared handle and runs after the mutex is released, while short
 * reports and the stop run with it held. A settings change reaches the slot through a callback
 * that stops the running engine.
 */
#include "commands/sync_control.hpp"

#include <mutex>

#include "config/config_file.hpp"
#include "sync/modes.hpp"

namespace orvik {

std::expected<std::shared_ptr<SyncEngine>, std::string> sync_handle_or_off(AppState& state) {
  std::lock_guard lock(state.sync_mutex);
  if (!state.sync) return std::unexpected(std::string("sync with the server is off"));
  return state.sync;
}

void stop_running_sync(AppState& state) {
  std::lock_guard lock(state.sync_mutex);
  stop_engine_in_slot(state.sync);
}

std::expected<void, std::string> sync_now(AppState& state) {
  auto engine = sync_handle_or_off(state);
  if (!engine) return std::unexpected(engine.error());
  // The mutex is already released here; the shared handle keeps the engine object alive even if
  // another thread empties the slot first.
  wake_sync_worker(**engine, true);
  return {};
}

void sync_wake(AppState& state) {
  std::lock_guard lock(state.sync_mutex);
  if (state.sync) wake_sync_worker(*state.sync, false);
}

OrderedJson sync_status(AppState& state) {
  std::lock_guard lock(state.sync_mutex);
  if (!state.sync) return nullptr;
  return sync_status_json(status_snapshot(*state.sync));
}

OrderedJson sync_notebook_modes(AppState& state) {
  std::lock_guard lock(state.sync_mutex);
  if (!state.sync) return nullptr;
  return notebook_modes_json(load_engine_notebook_modes(*state.sync));
}

OrderedJson sync_config_get(AppState& state) {
  return sync_config_answer(read_sync_config(config_file_path(state.data_dir), *state.secrets), state.data_dir);
}

std::expected<OrderedJson, std::string> sync_config_set(AppState& state, const SyncConfigRequest& request) {
  // The callback takes the slot's mutex itself, so a caller that already held it would break the
  // lock order.
  return change_sync_config(state.data_dir, *state.secrets, request, [&state] { stop_running_sync(state); });
}

}  // namespace orvik
