/*
 * Keeps the counts, the time estimate and the finished state of the move to an encrypted server,
 * all of which live in the engine. Transfers add to the progress one file at a time. The check at
 * the end of a push walks the candidates and returns success, with nothing changed, as soon as one
 * of them still holds the move; success therefore does not mean that the move is over.
 */
#include "sync/migration.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "sync/db.hpp"
#include "sync/paths.hpp"
#include "util/diag.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

constexpr double kEtaAfterSeconds = 3.0;

}  // namespace

void advance_migration_progress(SyncEngine& engine, int64_t bytes) {
  std::lock_guard lock(engine.migration_mutex);
  if (!engine.migration) return;
  SyncMigrationProgress& p = *engine.migration;
  // Both counts are capped at their totals, so a file counted twice cannot show more than
  // everything: at 10 of 10 files, one more leaves 10.
  p.files_done = std::min(p.files, p.files_done + 1);
  p.bytes_done = std::min(p.bytes, p.bytes_done + bytes);

  std::lock_guard start_lock(engine.migration_start_mutex);
  if (!engine.migration_start_ms) return;
  const int64_t elapsed_ms = engine.clock->steady_ms() - *engine.migration_start_ms;
  const double elapsed = elapsed_ms > 0 ? static_cast<double>(elapsed_ms) / 1000.0 : 0.0;
  // Only bytes added since the start count towards the rate. With 1000 bytes in all, 200 done at
  // the start and 500 now after 6 s, 300 moved gives 50 bytes a second, and the 500 left give 10
  // s.
  const int64_t moved = p.bytes_done - engine.migration_start_bytes_done;
  if (moved < 1 || elapsed <= kEtaAfterSeconds) return;
  const double rate = static_cast<double>(moved) / elapsed;
  p.eta_sec = static_cast<int64_t>(std::ceil(static_cast<double>(p.bytes - p.bytes_done) / rate));
}

std::expected<void, SyncError> finish_encryption_move(SyncEngine& engine, const std::vector<std::string>& candidates) {
  const Path& root = engine.vault->vault_root;
  {
    std::lock_guard lock(engine.db_mutex);
    for (const auto& path : candidates) {
      // A candidate that has since vanished from disk, or is no regular file, has nothing left to
      // move and does not hold the move.
      if (!file_stamp(root / path)) continue;
      auto row = known_entry(engine.db, path);
      if (!row || !row->enc) return {};
      if (!is_note_json_path(path)) continue;
      if (auto id = note_id_of_path(path); id && !srv_digest(engine.db, "catalog/" + *id + ".json")) return {};
    }
  }
  {
    std::lock_guard lock(engine.rejected_mutex);
    // Files refused under settings/ stay on this device by design and do not hold the move.
    for (const auto& [path, refused] : engine.rejected)
      if (!path.starts_with("settings/")) return {};
  }
  {
    std::lock_guard lock(engine.db_mutex);
    // The stored state comes first: if this write fails, the running flag and the progress are
    // still untouched, so a later push can try again.
    if (auto stored = sync_kv_set(engine.db, "migrate", "done"); !stored)
      return std::unexpected(SyncError::local(stored.error()));
  }
  engine.migration_running.store(false, std::memory_order_release);
  {
    std::lock_guard lock(engine.migration_mutex);
    if (engine.migration) {
      SyncMigrationProgress& p = *engine.migration;
      p.files_done = p.files;
      p.bytes_done = p.bytes;
      p.eta_sec = 0;
      p.done = true;
    }
  }
  diag_line("[sync] encryption: every file is on the server encrypted and verified");
  return {};
}

}  // namespace orvik
