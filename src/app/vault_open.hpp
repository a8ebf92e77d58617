// Opening a vault: the command `vault_open`, the session it opens, and the background work it
// (re)starts for the vault: the attachment-text queue, sync with a server, the tidy pass.
//
// Locks, each released before the next is taken: AppState's vault mutex (only to compare roots and
// to swap the session, never while a session opens), the settings-file lock, the queue's mutex and
// the session's read lock (one at a time). AppState's sync mutex is held around the creation and
// start of a sync engine, and the vault mutex is taken inside it briefly: sync before vault.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "sync/config.hpp"
#include "util/json.hpp"
#include "vault/paths.hpp"

namespace orvik {

struct AppState;
struct SyncEngine;
struct VaultSession;
class AppHandle;

// Whether two path texts name the same folder by their components: repeated and trailing
// separators and "." components do not matter; ".." components and symbolic links do.
bool same_vault_path(const Path& a, const Path& b);

// Runs the whole open (see the command's description in commands/vault.cpp): validates or creates
// the folder, reuses the open session of the same folder or opens a new one and makes it current,
// records `lastVault`, offers the event sender, resumes the attachment-text queue, allows the
// folder in the shell's asset scope, starts sync when configured for it, starts the tidy pass and
// answers {path, notes, notebooks, tags} in that order. Blocking work goes to the blocking pool.
std::expected<OrderedJson, std::string> vault_open(AppHandle& app, AppState& state, const std::string& path);

// Opens the session of the vault at `path` (its root is the text as given): the folder check,
// leftover decrypt folders, the index file named by the vault id with both connections, the
// metadata mirror and a resumed purge. Blocking. Errors: those of ensure_vault_dir,
// "app_data_dir: <error>", and those of the index open and the mirror.
std::expected<std::shared_ptr<VaultSession>, std::string> open_vault_session(const Path& data_dir,
                                                                             const std::string& path);

// Removes the leftover "decrypt.tmp-*" folders at the vault root, except one that holds the only
// copy of an attachment a note file still mentions (kept, with a "[decrypt-tmp]" line). Failures
// to list or remove are ignored.
void clean_decrypt_tmp(const Path& vault_root);

// Makes the vault's attachment queue work for this session, unless it already does: sets the
// catch-up's lower bound (the stored "ocr_since", at least seven days back), hands the queue the
// items kept in `attach_pending` (dropping rows older than thirty days) and starts the
// "attach-catchup" thread. Never fails.
void resume_attach_queue(const std::shared_ptr<VaultSession>& session);

// Starts sync for the session when it is still the current one and sync is configured for its
// folder; stops an engine of another session. Errors: those of the key store and of the engine's
// creation.
std::expected<void, std::string> start_vault_sync(AppHandle& app, AppState& state,
                                                  const std::shared_ptr<VaultSession>& session);

// Whether the settings set sync up for this folder and hold what their mode needs to run.
bool sync_configured_for(const SyncConfig& settings, const Path& vault_root);

// Points the changed-path journal's wake-up at the engine, then starts its "sync-worker" and
// "sync-wait" threads (a thread the system refuses is skipped).
void start_sync_threads(const std::shared_ptr<SyncEngine>& engine);

struct VaultCounts {
  int64_t notes = 0;  // not in the trash
  int64_t notebooks = 0;
  int64_t tags = 0;
};

// {"path": the settings file's `lastVault` text, or null}. Reads config.json of `data_dir` without
// the settings-file lock; never fails. Whether the folder still exists is not checked.
OrderedJson vault_get_answer(const Path& data_dir);

// Counts from the index under the read lock. Error "count: <error>". Blocking.
std::expected<VaultCounts, std::string> count_vault_records(VaultSession& session);

}  // namespace orvik
