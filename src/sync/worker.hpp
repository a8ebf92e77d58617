// The two threads of a running sync engine.
//
// "sync-worker" runs the cycles: check encryption, push what changed here, pull the server's
// journal, send again what a loopback server lost, fetch notes of notebooks that became "full",
// push everything, then wait half an hour after a good cycle or a growing back-off after a failed
// one, or less when something wakes it. "sync-wait" holds a long poll open on the server and wakes
// the worker when another device changed something.
//
// Both end soon after the engine's stop flag is set; no failure escapes either thread: the worker
// reports each through the status, the long poll keeps its own back-off silently.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "sync/engine.hpp"
#include "sync/protocol.hpp"

namespace orvik {

// Body of the thread "sync-worker"; returns once the engine is stopped.
void sync_worker_loop(std::shared_ptr<SyncEngine> engine);

// One cycle (the caller holds the cycle lock): `full` compares every local file in the last push;
// `modes` runs the pass that downloads notes of notebooks in full mode. A fault of the crypto core
// (the random source), or anything else thrown below it, ends it as a Local error with its text.
std::expected<void, SyncError> run_sync_cycle(SyncEngine& engine, bool full, bool modes);

// What a failed cycle shows and how long the worker then waits.
struct CycleFailure {
  std::string state;          // "offline", "retrying", "error" or "locked"
  uint32_t backoff = 0;       // seconds until the next try
  bool keep_pending = true;   // false for "locked" (pending 0)
};
// From the back-off before the failure (0 after a good cycle), the error, and whether the server
// answered any request during the cycle: 2, 4, 8 ... 60; at most 10 while the server answered
// ("retrying"); 60 for Auth; 1800 for Locked.
CycleFailure cycle_failure(uint32_t backoff, const SyncError& error, bool server_answered);

// Body of the thread "sync-wait"; returns once the engine is stopped.
void wait_for_server_changes(std::shared_ptr<SyncEngine> engine);

}  // namespace orvik
