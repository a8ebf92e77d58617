/*
 * Keeps the engine's status record current and sends it to the front end as JSON. State changes
 * and transfer progress both end in emit_status, called under the status mutex, and share one
 * throttle time stamp. Progress is first changed under the stage mutex, which is released before
 * the status mutex is taken; the refresh then copies the stage into the record. An event that is
 * held back is not queued: the record keeps the change and the next event carries it.
 */
#include "sync/status.hpp"

#include "sync/engine.hpp"

namespace orvik {
namespace {

// Progress events closer together than this are held back unless the state or the error changed.
constexpr int64_t kEmissionGapMs = 300;

OrderedJson migration_json(const SyncMigrationProgress& m) {
  OrderedJson out = OrderedJson::object();
  out["files"] = m.files;
  out["filesDone"] = m.files_done;
  out["bytes"] = m.bytes;
  out["bytesDone"] = m.bytes_done;
  out["etaSec"] = m.eta_sec ? OrderedJson(*m.eta_sec) : OrderedJson(nullptr);
  out["paused"] = m.paused;
  out["done"] = m.done;
  return out;
}

// Returns a copy so that the stage mutex is free again before the caller builds or sends anything
// from it.
std::optional<SyncStage> stage_copy(SyncEngine& engine) {
  std::lock_guard lock(engine.stage_mutex);
  return engine.stage;
}

// Sends the status built from `status` unless the throttle holds it back. The caller holds the
// status mutex, so events leave in the order the record changed.
void emit_status(SyncEngine& engine, const SyncStatusRecord& status, bool force, bool changed) {
  std::lock_guard lock(engine.emission_mutex);
  const int64_t now = engine.clock->steady_ms();
  // The first event passes because no earlier time is stored. After an event at 1000 ms, an
  // unforced one at 1299 is dropped and one at 1300 goes out. Forced events set the time as well,
  // so they restart the gap for the progress that follows.
  if (!force && !changed && engine.last_emission_ms && now - *engine.last_emission_ms < kEmissionGapMs) return;
  engine.last_emission_ms = now;
  if (engine.emit) engine.emit("sync-status", sync_status_json(status));
}

// Called with the status mutex held. Code that already holds the database mutex must not call
// set_sync_state, since taking the two in the opposite order can deadlock.
int64_t stuck_count(SyncEngine& engine) {
  std::lock_guard lock(engine.db_mutex);
  return engine.db.query_int64("SELECT count(*) FROM stuck").value_or(0);
}

}  // namespace

OrderedJson sync_status_json(const SyncStatusRecord& s) {
  OrderedJson out = OrderedJson::object();
  out["state"] = s.state;
  out["pending"] = s.pending;
  out["lastSync"] = s.last_sync ? OrderedJson(*s.last_sync) : OrderedJson(nullptr);
  out["error"] = s.error ? OrderedJson(*s.error) : OrderedJson(nullptr);
  out["seq"] = s.seq;
  out["rejected"] = s.rejected;
  out["conflicts"] = s.conflicts;
  out["encrypted"] = s.encrypted;
  out["locked"] = s.locked;
  out["migration"] = s.migration ? migration_json(*s.migration) : OrderedJson(nullptr);
  if (s.stage) {
    out["stage"] = OrderedJson{{"name", s.stage->name}, {"done", s.stage->done}, {"total", s.stage->total}};
  } else {
    out["stage"] = nullptr;
  }
  out["stuck"] = s.stuck;
  out["toOsync"] = nullptr;
  out["toOsyncSpace"] = nullptr;
  out["toOsyncHeld"] = nullptr;
  return out;
}

OrderedJson sync_counters_json(const SyncCounters& c) {
  OrderedJson out = OrderedJson::object();
  out["pulled"] = c.pulled;
  out["matched"] = c.matched;
  out["downloaded"] = c.downloaded;
  out["downloadedBytes"] = c.downloaded_bytes;
  out["pushed"] = c.pushed;
  out["pushedBytes"] = c.pushed_bytes;
  out["deletedLocal"] = c.deleted_local;
  out["deletedRemote"] = c.deleted_remote;
  out["conflicts"] = c.conflicts;
  out["skipped"] = c.skipped;
  out["verified"] = c.verified;
  out["plaintextSkipped"] = c.plaintext_skipped;
  out["catalogPushed"] = c.catalog_pushed;
  out["catalogPulled"] = c.catalog_pulled;
  return out;
}

SyncStatusRecord status_snapshot(SyncEngine& engine) {
  std::lock_guard lock(engine.status_mutex);
  return engine.status;
}

void set_sync_state(SyncEngine& engine, std::string_view state, std::optional<int64_t> pending,
                    std::optional<std::string> error, bool force) {
  const bool encrypted = current_vault_key(engine) != nullptr;  // the key lock before the others
  std::lock_guard lock(engine.status_mutex);
  SyncStatusRecord& s = engine.status;
  // Compared before both fields are overwritten. A new pending or stuck count alone does not count
  // as a change and stays subject to the throttle.
  const bool changed = s.state != state || s.error != error;
  s.state = std::string(state);
  if (pending) s.pending = *pending;
  s.error = std::move(error);
  s.seq = engine.cursor.load();
  {
    std::lock_guard rejected_lock(engine.rejected_mutex);
    s.rejected.clear();
    for (const auto& [path, refused] : engine.rejected) {
      if (!path.starts_with("settings/")) s.rejected.push_back(path + ": " + refused.reason);
    }
  }
  s.encrypted = encrypted;
  s.locked = state == "locked";
  {
    std::lock_guard migration_lock(engine.migration_mutex);
    s.migration = engine.migration;
  }
  // Clears the record's copy only; engine.stage itself is reset by stage_end, or by stage_begin
  // with a total of 0.
  s.stage = state == "idle" ? std::nullopt : stage_copy(engine);
  s.stuck = stuck_count(engine);
  if (state == "idle") s.last_sync = engine.clock->wall_ms();
  emit_status(engine, s, force, changed);
}

void stage_begin(SyncEngine& engine, std::string name, int64_t total) {
  {
    std::lock_guard lock(engine.stage_mutex);
    if (total == 0) {
      engine.stage.reset();
    } else {
      engine.stage = SyncStage{std::move(name), 0, total};
    }
  }
  // Called after the block above has released the stage mutex, because the refresh takes the
  // status mutex and then the stage mutex again.
  refresh_stage_status(engine, true);
}

void stage_end(SyncEngine& engine) {
  {
    std::lock_guard lock(engine.stage_mutex);
    engine.stage.reset();
  }
  refresh_stage_status(engine, true);
}

void stage_advance(SyncEngine& engine, int64_t n) {
  {
    std::lock_guard lock(engine.stage_mutex);
    if (!engine.stage) return;
    // Clamped so that progress cannot pass the end: with 8 of 10 done, advancing by 5 gives 10.
    engine.stage->done = std::min(engine.stage->done + n, engine.stage->total);
  }
  refresh_stage_status(engine, false);
}

void refresh_stage_status(SyncEngine& engine, bool force) {
  std::lock_guard lock(engine.status_mutex);
  engine.status.stage = stage_copy(engine);
  emit_status(engine, engine.status, force, false);
}

}  // namespace orvik
