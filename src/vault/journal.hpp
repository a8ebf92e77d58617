// The changed-path journal and folder sweeps: two process-wide registries through which every file
// written into (or removed from) a vault announces itself.
//
// - The journal collects, while a sync engine runs (its wake slot is filled), the paths of vault
//   files changed on this device, and wakes the sync worker.
// - A folder sweep lets a job that scans a folder and then deletes from it learn which files under
//   the folder were written meanwhile, so it spares them.
//
// Three mutexes, never nested: the sweep list, the wake slot, the pending list. The wake callable
// runs with none of them held. Every function is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace orvik {

using Path = std::filesystem::path;

// Reports one changed or removed vault file: to every sweep whose folder contains it, and, while a
// sync engine runs, to the pending list followed by a wake-up of the worker. Never fails.
void journal_changed_path(const Path& path);

// Removes and returns the whole pending list.
std::vector<Path> take_changed_paths();

// Appends to the pending list without waking anyone and without looking at the wake slot (the
// sync engine's own changes, to be considered by its next push).
void push_changed_path(const Path& path);

size_t changed_path_count();

// Fills (replacing any earlier callable) or, given nullptr, empties the wake slot. Emptying also
// discards the pending paths. Called when the sync engine of the open vault starts and stops.
using SyncWake = std::function<void()>;
void set_sync_wake(std::shared_ptr<SyncWake> wake);

// Folder sweeps. Ids start at 1 and are never reused in a process.
uint64_t begin_folder_sweep(const Path& folder);
// Appends `path` to every sweep whose folder contains it, compared component by component.
void record_sweep_write(const Path& path);
// Moves out the paths written under the sweep's folder since it began or was last taken; an
// unknown id gives an empty list.
std::vector<Path> take_sweep_writes(uint64_t sweep_id);
void end_folder_sweep(uint64_t sweep_id);

}  // namespace orvik
