// What the front end sees of a sync engine: the status record behind the `sync-status` event and
// the status command, the progress of the current transfer step, and the per-cycle counters.
//
// Locks: the status mutex is taken before the rejected-map, migration, stage, database and
// emission mutexes; each of those is held for a few statements only. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace orvik {

struct SyncEngine;

// Progress of moving a server to encryption.
struct SyncMigrationProgress {
  int64_t files = 0;
  int64_t files_done = 0;
  int64_t bytes = 0;
  int64_t bytes_done = 0;
  std::optional<int64_t> eta_sec;
  bool paused = false;
  bool done = false;
};

// Progress of the current transfer step.
struct SyncStage {
  std::string name;
  int64_t done = 0;
  int64_t total = 0;
  friend bool operator==(const SyncStage&, const SyncStage&) = default;
};

// What the front end is told about the engine (the `SyncStatus` object).
struct SyncStatusRecord {
  std::string state = "starting";
  int64_t pending = 0;
  std::optional<int64_t> last_sync;  // epoch ms of the last "idle"
  std::optional<std::string> error;
  int64_t seq = 0;
  std::vector<std::string> rejected;  // "<path>: <reason>"
  int64_t conflicts = 0;
  bool encrypted = false;
  bool locked = false;
  std::optional<SyncMigrationProgress> migration;
  std::optional<SyncStage> stage;
  int64_t stuck = 0;
};

// The tallies of one cycle, added to by the transfers (under the engine's counters mutex).
struct SyncCounters {
  uint64_t pulled = 0;
  uint64_t matched = 0;
  uint64_t downloaded = 0;
  int64_t downloaded_bytes = 0;
  uint64_t pushed = 0;
  int64_t pushed_bytes = 0;
  uint64_t deleted_local = 0;
  uint64_t deleted_remote = 0;
  uint64_t conflicts = 0;
  uint64_t skipped = 0;
  uint64_t verified = 0;
  uint64_t plaintext_skipped = 0;
  uint64_t catalog_pushed = 0;
  uint64_t catalog_pulled = 0;
};

// The `SyncStatus` object, keys in this order: state, pending, lastSync, error, seq, rejected,
// conflicts, encrypted, locked, migration, stage, stuck, toOsync, toOsyncSpace, toOsyncHeld (the
// last three always null: no vault here moves to the managed sync service).
OrderedJson sync_status_json(const SyncStatusRecord& status);

// The counters as one object, keys in this order: pulled, matched, downloaded, downloadedBytes,
// pushed, pushedBytes, deletedLocal, deletedRemote, conflicts, skipped, verified,
// plaintextSkipped, catalogPushed, catalogPulled.
OrderedJson sync_counters_json(const SyncCounters& counters);

// A copy of the status record, taken under the status mutex.
SyncStatusRecord status_snapshot(SyncEngine& engine);

// Stores a new state under the status mutex: the state, its pending count (nothing keeps the
// stored one), the error, `seq` = the cursor, `rejected` from the rejected map (paths under
// "settings/" left out), `encrypted` (a vault key is held), `locked`, the migration progress, the
// stage (none for "idle"), the count of `stuck` rows (0 when it cannot be read) and, for "idle",
// `lastSync` = now. Then emits `sync-status`: always when `force` is set or the state or the error
// changed, otherwise only when 300 ms have passed since the last emission.
void set_sync_state(SyncEngine& engine, std::string_view state, std::optional<int64_t> pending,
                    std::optional<std::string> error, bool force);

// Opens the stage {name, 0, total} (no stage for a total of 0) and refreshes with force.
void stage_begin(SyncEngine& engine, std::string name, int64_t total);
// Closes the stage and refreshes with force.
void stage_end(SyncEngine& engine);
// Counts `n` finished files of the open stage (never past its total) and refreshes without force;
// nothing when no stage is open.
void stage_advance(SyncEngine& engine, int64_t n);
// Copies the stage into the status record and emits, throttled unless `force`.
void refresh_stage_status(SyncEngine& engine, bool force);

}  // namespace orvik
