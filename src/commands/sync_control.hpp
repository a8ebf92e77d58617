// The engine slot of `AppState` as commands use it: finding, waking, reporting and stopping the
// running sync engine, and the settings change that stops it.
//
// Lock order: the settings-file lock, then the slot's mutex (`AppState::sync_mutex`), then the
// engine's own locks.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "commands/app_state.hpp"
#include "sync/engine.hpp"
#include "sync/settings.hpp"

namespace orvik {

// A handle to the running engine, or "sync with the server is off". Holds the slot's mutex only
// for the copy.
std::expected<std::shared_ptr<SyncEngine>, std::string> sync_handle_or_off(AppState& state);

// The stop sequence under the slot's mutex; nothing when no engine runs.
void stop_running_sync(AppState& state);

// `sync_now`: wakes the running engine for a full cycle, or fails as sync_handle_or_off does.
std::expected<void, std::string> sync_now(AppState& state);
// `sync_wake`: wakes the running engine (not for a full cycle); nothing when sync is off.
void sync_wake(AppState& state);
// `sync_status`: the running engine's `SyncStatus` object, or null when sync is off.
OrderedJson sync_status(AppState& state);

// `sync_notebook_modes`: the running engine's modes answer (sync/modes.hpp), read under the slot's
// mutex; null when sync is off.
OrderedJson sync_notebook_modes(AppState& state);

// `sync_config_get` and `sync_config_set` over the state's data folder and secret store.
OrderedJson sync_config_get(AppState& state);
std::expected<OrderedJson, std::string> sync_config_set(AppState& state, const SyncConfigRequest& request);

}  // namespace orvik
