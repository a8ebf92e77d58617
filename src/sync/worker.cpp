/*
 * Runs the sync cycles on one thread and the long poll on another, both sharing one engine. The
 * worker loop collects requests under `wake_mutex`, runs a cycle under `cycle_mutex`, publishes
 * the outcome as status and then sleeps until a wake or a time limit. Inside a cycle the pull
 * comes before the closing push, and an error ends the steps early, to be turned into a state and
 * a back-off. The long poll does no syncing itself: it compares the engine's cursor with the
 * server, wakes the worker and waits for the cursor to move. Both loops test the stop flag between
 * steps.
 */
#include "sync/worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "crypto/fault.hpp"
#include "sync/db.hpp"
#include "sync/encryption.hpp"
#include "sync/fetch.hpp"
#include "sync/modes.hpp"
#include "sync/paths.hpp"
#include "util/diag.hpp"
#include "vault/journal.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

constexpr int64_t kPeriodMs = 1800 * 1000;  // a good cycle's wait, and how often a cycle is full
constexpr uint32_t kMaxBackoff = 60;
constexpr uint32_t kAnsweringBackoff = 10;
constexpr uint32_t kAuthBackoff = 60;
constexpr uint32_t kLockedBackoff = 1800;
// Between batches the stop flag is tested and `transfer_mutex` is released, so this size bounds
// how long one batch can hold up a stop or another transfer.
constexpr size_t kNoteBatch = 200;

// Long poll.
constexpr int64_t kPollStepMs = 250;
constexpr int64_t kCursorWaitMs = 19'000;
constexpr int64_t kFirstPollDelay = 2;
constexpr int64_t kMaxPollDelay = 60;

// The local path of a server path the server lost; nothing when it has none here.
std::optional<std::string> local_path_of_missing(SyncEngine& engine, const std::string& path) {
  // Outside "blobs/", or when no vault key is in use, the local and the server path are the same.
  // Otherwise the last segment is a server name that the blob map must turn back into the local
  // one.
  if (!path.starts_with("blobs/") || !current_vault_key(engine)) return path;
  const std::string server_name = path.substr(path.rfind('/') + 1);
  std::optional<std::string> plain;
  {
    std::lock_guard lock(engine.db_mutex);
    plain = blobmap_plain_for(engine.db, server_name);
  }
  // The first two characters of the local name are its folder, so a shorter name has no valid
  // path: "abcdef.png" becomes "blobs/ab/abcdef.png".
  if (!plain || plain->size() < 3) return std::nullopt;
  return "blobs/" + plain->substr(0, 2) + "/" + *plain;
}

// A loopback server can say which files it lost; those this device holds are sent again.
std::expected<void, SyncError> send_missing_files(SyncEngine& engine) {
  // Failing to get the list does not fail the cycle unless the error is a stopping one; the resend
  // is an extra on top of the ordinary push.
  auto missing = engine.client->missing_paths();
  if (!missing) {
    if (is_stopping_sync_error(missing.error())) return std::unexpected(missing.error());
    return {};
  }
  const Path& root = engine.vault->vault_root;
  for (const auto& entry : *missing) {
    if (!is_syncable_path(entry.path)) continue;
    auto local = local_path_of_missing(engine, entry.path);
    if (!local) continue;
    std::error_code ec;
    if (!std::filesystem::exists(root / *local, ec)) continue;
    diagf("[sync]", "{}: missing in the cloud, sending it again", entry.path);
    auto sent = engine.steps.upload_file(engine, *local, entry.path, entry.sha256);
    if (sent) continue;
    // One file's ordinary failure is logged and the rest are still tried, while a stopping error
    // ends the whole cycle.
    if (is_stopping_sync_error(sent.error())) return std::unexpected(sent.error());
    diagf("[sync]", "{}: {}", entry.path, sync_error_text(sent.error()));
  }
  return {};
}

// Ids from the catalog become path parts, so the alphabet leaves out "/" and "." and the minimum
// length guarantees the two characters of the folder name.
bool is_note_id_shape(const std::string& id) {
  if (id.size() < 3 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The catalog's notes of notebooks in full mode that this device has neither as a file nor as a
// `known` row.
std::vector<std::string> notes_to_fetch(SyncEngine& engine) {
  std::vector<std::string> ids;
  {
    // This lock covers just the catalog read. It must end before the filter below, whose predicate
    // takes `db_mutex` again for each id and looks at the disk without holding it.
    std::lock_guard lock(engine.db_mutex);
    const NotebookModes modes = load_notebook_modes(engine.db);
    auto rows = engine.db.prepare("SELECT id, notebook FROM catalog");
    if (!rows) return ids;
    FullModeRows full(*rows, modes);
    while (auto id = full.next()) ids.push_back(std::move(*id));
  }
  std::erase_if(ids, [&](const std::string& id) {
    if (!is_note_id_shape(id) || note_file_exists(engine.vault->vault_root, id)) return true;
    std::lock_guard lock(engine.db_mutex);
    return known_entry(engine.db, "notes/" + id.substr(0, 2) + "/" + id + "/note.json").has_value();
  });
  return ids;
}

std::expected<void, SyncError> fetch_full_mode_notes(SyncEngine& engine) {
  const std::vector<std::string> ids = notes_to_fetch(engine);
  // With 450 ids the batches are 200, 200 and 50, and the pending count shown goes 450, 250, 50.
  for (size_t at = 0; at < ids.size(); at += kNoteBatch) {
    // A stop is not an error: the empty success lets the cycle go on, and the worker loop tests
    // the flag itself once the cycle returns.
    if (stop_requested(engine)) return {};
    set_sync_state(engine, "pulling", static_cast<int64_t>(ids.size() - at), std::nullopt, false);
    const std::vector<std::string> batch(ids.begin() + at, ids.begin() + std::min(at + kNoteBatch, ids.size()));
    std::lock_guard transfer(engine.transfer_mutex);
    if (auto fetched = engine.steps.download_notes(engine, batch); !fetched) return fetched;
  }
  return {};
}

std::expected<void, SyncError> cycle_steps(SyncEngine& engine, bool full, bool modes) {
  const Path& root = engine.vault->vault_root;
  std::error_code ec;
  // Tested before any push or pull, so a vault folder that is not mounted ends the cycle instead
  // of being compared as if its files were gone.
  if (!std::filesystem::exists(root / "vault.json", ec))
    return std::unexpected(SyncError::local(fmt::format("{} is not reachable (no vault.json)", root.string())));
  {
    std::lock_guard lock(engine.counters_mutex);
    engine.counters = SyncCounters{};
  }
  // The worker asks after a failure whether the server answered, so the count has to start anew
  // and cover this cycle alone.
  engine.client->reset_answered();
  if (auto checked = ensure_sync_encryption(engine); !checked) return checked;
  // Local edits go up before the pull only if some are recorded and the cursor is at least 1; with
  // a cursor of 0 the pull comes first.
  if (changed_path_count() > 0 && engine.cursor.load() >= 1) {
    if (auto pushed = engine.steps.push(engine, false); !pushed) return pushed;
  }
  set_sync_state(engine, "pulling", 0, std::nullopt, true);
  // Cleared just before the pull, so that a set flag after a failure speaks of this pull and not
  // of an earlier one.
  engine.pull_cut.store(false);
  if (auto pulled = engine.steps.pull(engine); !pulled) {
    // A server whose pages never end must not keep this device's edits from going up.
    if (!engine.pull_cut.exchange(false)) return pulled;
    // Even when this push succeeds, the pull's error is returned, so the cycle counts as failed
    // and the worker backs off.
    if (auto pushed = engine.steps.push(engine, full); !pushed) return pushed;
    return pulled;
  }
  if (engine.client->loopback()) {
    if (auto sent = send_missing_files(engine); !sent) return sent;
  }
  if (modes) {
    if (auto fetched = fetch_full_mode_notes(engine); !fetched) return fetched;
  }
  bool resent = false;
  // Takes and clears the request in one step. Encryption is checked again and the push below
  // compares every file, even in a cycle that was not full.
  if (engine.resend.exchange(false)) {
    if (auto checked = ensure_sync_encryption(engine); !checked) return checked;
    resent = true;
  }
  if (auto pushed = engine.steps.push(engine, full || resent); !pushed) return pushed;

  SyncCounters counters;
  {
    std::lock_guard lock(engine.counters_mutex);
    counters = engine.counters;
  }
  if (counters.pulled + counters.pushed + counters.deleted_remote + counters.conflicts != 0)
    diag("[sync]", sync_counters_json(counters).dump());
  return {};
}

void wait_for_wake(SyncEngine& engine, int64_t limit_ms) {
  std::unique_lock lock(engine.wake_mutex);
  // `woken` is tested under `wake_mutex` before sleeping, so a wake that arrived while the cycle
  // was running ends this wait at once.
  engine.clock->wait(engine.wake_cv, lock, limit_ms, [&] { return engine.woken || stop_requested(engine); });
}

// Sleeps `ms` in steps that notice the stop flag; false when it was set.
bool sleep_unless_stopped(SyncEngine& engine, int64_t ms) {
  for (int64_t slept = 0; slept < ms; slept += kPollStepMs) {
    if (stop_requested(engine)) return false;
    // The last step is cut to what remains: 600 ms sleeps 250, 250 and 100.
    engine.clock->sleep(std::min(kPollStepMs, ms - slept));
  }
  return !stop_requested(engine);
}

}  // namespace

std::expected<void, SyncError> run_sync_cycle(SyncEngine& engine, bool full, bool modes) {
  try {
    return cycle_steps(engine, full, modes);
  } catch (const crypto::CryptoFault& fault) {
    return std::unexpected(SyncError::local(fault.what()));
  } catch (const std::exception& e) {
    // Nothing may escape the worker's thread: whatever a library threw ends only this cycle.
    return std::unexpected(SyncError::local(e.what()));
  }
}

CycleFailure cycle_failure(uint32_t backoff, const SyncError& error, bool server_answered) {
  CycleFailure out;
  // Doubles from 2: 4, 8, 16, 32, then 60 because 64 is over the limit. The cases below may
  // replace this value.
  out.backoff = backoff == 0 ? 2 : std::min(2 * backoff, kMaxBackoff);
  switch (error.kind) {
    case SyncError::Kind::Offline:
      if (server_answered) {
        out.state = "retrying";
        // After 8 the doubled 16 is cut to 10, and it stays at 10 while the server keeps
        // answering.
        out.backoff = std::min(out.backoff, kAnsweringBackoff);
      } else {
        out.state = "offline";
      }
      break;
    case SyncError::Kind::Auth:
      out.state = "error";
      out.backoff = kAuthBackoff;
      break;
    case SyncError::Kind::Locked:
      out.state = "locked";
      // Set past the general limit on purpose of this case alone; should the next failure be of
      // another kind, doubling 1800 is cut back to 60.
      out.backoff = kLockedBackoff;
      out.keep_pending = false;
      break;
    case SyncError::Kind::Http:
    case SyncError::Kind::Local:
      out.state = "error";
      break;
  }
  return out;
}

void sync_worker_loop(std::shared_ptr<SyncEngine> engine_handle) {
  SyncEngine& engine = *engine_handle;
  const auto& clock = *engine.clock;
  int64_t last_full_ms = clock.steady_ms();
  engine.backoff = 0;
  for (;;) {
    bool full = false;
    bool modes = false;
    {
      std::lock_guard lock(engine.wake_mutex);
      // Cleared under the same lock that reads the requests, and before the cycle. A wake during
      // the cycle sets it again and is seen by the wait at the end of this pass.
      engine.woken = false;
      const bool period_passed = clock.steady_ms() - last_full_ms >= kPeriodMs;
      full = engine.full_requested || period_passed;
      // `retry_modes` is consumed only when the period has passed and no modes pass was asked for
      // directly; otherwise it stays set for a later period.
      modes = engine.modes_requested || (period_passed && engine.retry_modes.exchange(false));
      engine.full_requested = false;
      engine.modes_requested = false;
      if (full) last_full_ms = clock.steady_ms();
    }

    std::unique_lock cycle(engine.cycle_mutex);
    // Waiting for `cycle_mutex` can take as long as another holder's work, so the stop flag is
    // read again before starting.
    if (stop_requested(engine)) return;
    auto result = run_sync_cycle(engine, full, modes);
    cycle.unlock();
    if (stop_requested(engine)) return;

    int64_t wait_ms = kPeriodMs;
    if (result) {
      set_sync_state(engine, "idle", 0, std::nullopt, true);
      engine.backoff = 0;
    } else {
      {
        // A failed cycle leaves its work to a full one, the modes pass included.
        std::lock_guard lock(engine.wake_mutex);
        engine.full_requested = true;
        // Combined with the current value, so a modes request that came in during the cycle is
        // kept as well as the one that failed.
        engine.modes_requested = engine.modes_requested || modes;
      }
      const CycleFailure failure = cycle_failure(engine.backoff, result.error(), engine.client->answered() != 0);
      const std::string text = sync_error_text(result.error());
      set_sync_state(engine, failure.state, failure.keep_pending ? std::nullopt : std::optional<int64_t>(0), text,
                     true);
      diag("[sync]", text);
      engine.backoff = failure.backoff;
      wait_ms = int64_t{failure.backoff} * 1000;
    }
    wait_for_wake(engine, wait_ms);
  }
}

void wait_for_server_changes(std::shared_ptr<SyncEngine> engine_handle) {
  SyncEngine& engine = *engine_handle;
  int64_t delay = kFirstPollDelay;
  while (!stop_requested(engine)) {
    // The cursor is read before the poll. The later comparison with this value shows whether the
    // worker has pulled since.
    const int64_t since = engine.cursor.load();
    std::optional<std::string> epoch;
    {
      std::lock_guard lock(engine.db_mutex);
      epoch = sync_kv_get(engine.db, "epoch");
    }
    auto changed = engine.client->wait_for_change(since, epoch);
    if (!changed) {
      // Failures in a row wait 2, 4, 8, 16, 32 and then 60 seconds; an answered poll sets the
      // delay back to 2.
      if (!sleep_unless_stopped(engine, delay * 1000)) return;
      delay = std::min(2 * delay, kMaxPollDelay);
      continue;
    }
    if (*changed && !stop_requested(engine)) {
      wake_sync_worker(engine, false);
      // Ask again only once the worker has pulled (or after a bound, should it be busy or failing),
      // so one change does not bring a burst of long polls.
      const int64_t noted = engine.clock->steady_ms();
      while (engine.cursor.load() == since && !stop_requested(engine)) {
        // Both sides are whole seconds, so 19,999 ms still counts as 19 and the wait ends from
        // 20,000 ms on.
        if ((engine.clock->steady_ms() - noted) / 1000 > kCursorWaitMs / 1000) break;
        engine.clock->sleep(kPollStepMs);
      }
    }
    delay = kFirstPollDelay;
  }
}

}  // namespace orvik
