/*
 * Opens a vault folder as a live session and starts the background work around it. vault_open
 * drives the sequence: it ensures the folder, reuses or opens a session, remembers the path,
 * resumes the attachment queue, starts sync and a tidy thread, and answers with counts from the
 * index. open_vault_session builds the session from two connections to one index file and finishes
 * interrupted jobs before returning it. The current session lives in AppState under vault_mutex
 * and the sync engine under sync_mutex; sessions are compared by address, so background work tied
 * to a replaced session is recognised as foreign.
 */
#include "app/vault_open.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/sync_hooks.hpp"
#include "attach_queue/prune.hpp"
#include "attach_queue/queue.hpp"
#include "index/attach_rows.hpp"
#include "blob_purge.hpp"
#include "config/config_file.hpp"
#include "util/events.hpp"
#include "index/meta_mirror.hpp"
#include "index/open.hpp"
#include "merge/tidy.hpp"
#include "notelock/note_lock.hpp"
#include "notelock/scrub.hpp"
#include "notes/note_save.hpp"
#include "shell/shell.hpp"
#include "sync/catalog_rows.hpp"
#include "sync/engine.hpp"
#include "sync/worker.hpp"
#include "sync/vault_key.hpp"
#include "util/clock.hpp"
#include "util/decimal.hpp"
#include "util/diag.hpp"
#include "util/executor.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"
#include "vault/create.hpp"
#include "vault/journal.hpp"
#include "vault/leftovers.hpp"
#include "vault/session.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kCatchUpWindowMs = 604800000;       // seven days
constexpr int64_t kPendingLifetimeMs = 2592000000;    // thirty days
constexpr int64_t kPendingResumeLimit = 202000;

int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Keeps a setting that holds nothing but spaces from counting as filled in.
bool has_visible_char(std::string_view text) { return !trim_unicode_space(text).empty(); }

// A value of `attach_meta` read under the read lock; a failing read counts as no value.
std::optional<std::string> read_attach_meta(VaultSession& session, std::string_view key) {
  auto value = session.with_reader([key](SqliteConnection& conn) { return attach_meta_get(conn, key); });
  if (!value) return std::nullopt;
  return *value;
}

// The items kept in `attach_pending`, after dropping rows older than thirty days: one per note of
// each row, oldest rows first, at most what the queue can hold. The read lock held.
std::vector<AttachItem> resumable_items(SqliteConnection& reader, int64_t now) {
  std::vector<AttachItem> items;
  // The comparison is strict: with now at 2600000000 the cutoff is 8000000, so a row at 7999999
  // goes and one at 8000000 stays. A failed delete is ignored and the select below still runs.
  if (auto del = reader.prepare("DELETE FROM attach_pending WHERE at < ?")) {
    del->bind_int64(1, now - kPendingLifetimeMs);
    (void)del->run();
  }
  auto select = reader.prepare(
      "SELECT sha, pdf, notes FROM attach_pending ORDER BY at ASC, rowid ASC LIMIT ?");
  if (!select) return items;
  select->bind_int64(1, kPendingResumeLimit);
  for (;;) {
    auto row = select->step();
    if (!row) return {};  // a failing statement gives no rows
    if (!*row) break;
    sqlite3_stmt* stmt = select->handle();
    // The types are checked before the values are read, because SQLite converts on reading and the
    // reported type is undefined after a conversion. A row of the wrong shape is skipped without
    // losing the others.
    if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT || sqlite3_column_type(stmt, 1) != SQLITE_INTEGER ||
        sqlite3_column_type(stmt, 2) != SQLITE_TEXT)
      continue;
    std::string sha = *select->column_text(0);
    bool pdf = select->column_int64(1) != 0;
    auto notes = parse_json_text(*select->column_text(2));
    if (!notes || !notes->is_array()) continue;
    // One entry that is not a string rejects the whole row, so the get<std::string> below cannot
    // throw. An empty array passes and simply adds no items.
    if (!std::all_of(notes->begin(), notes->end(), [](const Json& n) { return n.is_string(); })) continue;
    // A row with notes ["a","b"] and pdf 1 becomes two items that share the sha, both marked as
    // pdf.
    for (const auto& note : *notes) items.push_back({note.get<std::string>(), sha, pdf});
  }
  return items;
}

std::vector<AttachItem> take_resumable_items(VaultSession& session, int64_t now) {
  return session.with_reader([now](SqliteConnection& reader) { return resumable_items(reader, now); });
}

// Compares addresses, not paths: an engine made for an earlier session of the same folder does not
// belong to the new one. A null engine belongs to no session.
bool engine_belongs_to(const std::shared_ptr<SyncEngine>& engine, const std::shared_ptr<VaultSession>& session) {
  return engine && engine->vault.get() == session.get();
}

// Stops the running engine (when there is one) and lets it finish on its own. sync_mutex held.
void drop_running_engine(AppState& state) { stop_engine_in_slot(state.sync); }

bool is_current(AppState& state, const std::shared_ptr<VaultSession>& session) {
  auto current = current_vault(state);
  return current && current->get() == session.get();
}

// Runs body on a detached thread; an empty name means a plain unnamed one. Nobody joins it, so
// body must own what it uses, which is why callers capture shared pointers by value. Only
// std::system_error turns into false; other exceptions reach the caller.
template <typename T>
bool start_thread(const std::string& name, T body) {
  try {
    if (name.empty()) {
      std::thread(std::move(body)).detach();
    } else {
      spawn_named_thread(name, std::move(body));
    }
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

// Each path must lie within the other. /v/sub is within /v but not the reverse, so a nested folder
// is not taken for the same vault.
bool same_vault_path(const Path& a, const Path& b) { return path_is_within(a, b) && path_is_within(b, a); }

// Removes leftover decrypt.tmp- folders from the vault root, except one holding a blob that the
// vault's own store lacks and a note still refers to. Deleting that one would lose the last copy
// of the file.
void clean_decrypt_tmp(const Path& vault_root) {
  std::error_code ec;
  fs::directory_iterator it(vault_root, ec);
  if (ec) return;
  // Folders are collected first and deleted after the walk, since it is unspecified whether a
  // directory iterator notices entries removed while it runs.
  std::vector<Path> leftovers;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = utf8_lossy(it->path().filename().native());
    if (name.size() < 12 || !name.starts_with("decrypt.tmp-")) continue;
    std::error_code dir_ec;
    if (fs::is_directory(it->path(), dir_ec)) leftovers.push_back(it->path());
  }

  for (const auto& folder : leftovers) {
    std::vector<std::string> only_copies;
    std::error_code list_ec;
    fs::directory_iterator inner(folder, list_ec);
    if (!list_ec) {
      for (; inner != fs::directory_iterator(); inner.increment(list_ec)) {
        if (list_ec) break;
        std::string name = inner->path().filename().native();
        if (!is_blob_name(name)) continue;
        auto stored = blob_file_path(vault_root, name);
        struct stat st{};
        // Any stat failure counts as a missing stored copy, not just an absent file, so doubt
        // leans towards keeping the folder.
        if (stored && ::stat(stored->c_str(), &st) != 0) only_copies.push_back(name);
      }
    }
    // The notes are searched only when some blob exists nowhere else. A sole copy that no note
    // mentions is removed with its folder.
    if (!only_copies.empty() && !list_note_folder_files(vault_root, only_copies).empty()) {
      diag_line(fmt::format("[decrypt-tmp] {} kept: a note refers to a file that is only in it", folder.string()));
      continue;
    }
    // A failed removal is ignored; the next opening of the vault tries again.
    std::error_code rm_ec;
    fs::remove_all(folder, rm_ec);
  }
}

// Does the slow part of opening, without touching AppState. Any error before the session is built
// returns with nothing to undo but the folders and index file already created.
std::expected<std::shared_ptr<VaultSession>, std::string> open_vault_session(const Path& data_dir,
                                                                             const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  if (auto ensured = ensure_vault_dir(path); !ensured) return std::unexpected(ensured.error());
  const Path root(path);
  clean_decrypt_tmp(root);

  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected("app_data_dir: " + io_error_text(ec));

  const Path index_path = data_dir / ("index-" + vault_id(path) + ".sqlite");
  auto checked = open_index_checked(index_path);
  if (!checked) return std::unexpected(checked.error());
  const int64_t t1 = ms_since(start);
  // Runs on the future writer connection before the session owns it, so no other user of the
  // session can see the index before the mirror has succeeded.
  if (auto mirrored = meta_mirror_tx(checked->conn, root); !mirrored) return std::unexpected(mirrored.error());
  const int64_t t2 = ms_since(start);
  auto reader = open_index_db(index_path);
  if (!reader) return std::unexpected(reader.error());
  const int64_t t3 = ms_since(start);
  // With t1 = 40, t2 = 55 and t3 = 60 the line reports 60 in total, 40 and 15. The first part also
  // includes preparing the folder and clearing decrypt leftovers; opening the reader shows only in
  // the total.
  timing_line(fmt::format("session_open {} ms (схема и открытие базы {} ms, notebooks/tags/searches {} ms)", t3, t1,
                          t2 - t1));

  auto session = std::make_shared<VaultSession>();
  session->vault_root = root;
  session->index_path = index_path;
  session->set_connections(std::move(checked->conn), std::move(*reader));
  // At most one of the two flags is set; any other state leaves both false. Reading the state here
  // is fine because only the connection was moved out of the result.
  session->needs_rebuild = checked->state == IndexOpenState::NeedsRebuild;
  session->needs_fill = checked->state == IndexOpenState::NeedsFill;
  session->on_records_changed = request_meta_mirror;
  // Uses the same row writer as the sync integration, so notes known only from the catalog get the
  // same index rows by either route.
  session->write_catalog_rows = [](VaultSession& s, const Path& sync_db) {
    return index_catalog_rows(s, sync_db, nullptr, catalog_index_writer());
  };

  // A lock's scrub and a purge interrupted by the end of the last run are finished before anyone
  // else sees the session: until then a locked note may still have plaintext history and files.
  finish_owed_lock_scrubs(*session, [](VaultSession& s, const std::vector<std::string>& ids) {
    return on_notes_changed(s, ids);
  });
  resume_blob_purge(*session);

  // The sweep lists every folder of the vault, seconds on a large one; it only removes temporary
  // files minutes old, which no running write owns, so the library need not wait for it.
  if (!try_spawn_named_thread("vault-sweep", [root, data_dir] { sweep_write_leftovers(root, data_dir); }))
    sweep_write_leftovers(root, data_dir);
  return session;
}

// Attaches the vault's queue to this session and restarts the work left from earlier runs.
// Repeating the call for the same session does nothing.
void resume_attach_queue(const std::shared_ptr<VaultSession>& session) {
  auto queue = attach_queue_for_vault(session->vault_root);
  {
    std::lock_guard lock(queue->owner_lock);
    // The queue is looked up by vault root and can outlive a session, so its owner is held weakly.
    // A new session on the same folder takes over and goes through the whole resume; opening an
    // already open vault stops here.
    if (queue->owner.lock().get() == session.get()) return;
    queue->owner = session;
  }

  const int64_t now = attach_clock()->wall_ms();
  // A missing or unreadable ocr_since falls back to now, which leaves the seven-day window to
  // decide.
  int64_t since = now;
  if (auto text = read_attach_meta(*session, "ocr_since")) {
    if (auto parsed = parse_signed_decimal(*text)) since = *parsed;
  }
  {
    std::lock_guard lock(queue->mutex);
    // The earlier moment wins, so the window is never shorter than seven days. With now at
    // 1000000000 the window starts at 395200000: an ocr_since of 300000000 is used as it is, while
    // 900000000 gives 395200000.
    queue->catch_up_since = std::min(now - kCatchUpWindowMs, since);
    queue->catch_up_done = false;
  }

  auto prune = read_attach_meta(*session, "prune_pending");
  // The stored value is a stamp rather than a flag, so anything present other than "0" counts as a
  // request.
  const bool prune_requested = prune && *prune != "0";
  auto ready = read_attach_meta(*session, "note_blobs_ready");
  // Only "1" means ready. A missing or unreadable value makes the catch-up thread fill the note
  // blobs, at worst repeating work.
  const bool blobs_ready = ready && *ready == "1";

  auto items = take_resumable_items(*session, now);
  // These items were just read from attach_pending, so they are submitted without asking for them
  // to be persisted again.
  if (!items.empty()) submit_to_attach_queue(*queue, std::move(items), /*persist=*/false);

  if (!try_spawn_named_thread("attach-catchup", [session, now, blobs_ready, prune_requested] {
        attach_catch_up(session, now, !blobs_ready, prune_requested);
      })) {
    diag_line("[attach] не удалось запустить добор");
  }
}

// Tells whether the settings are complete enough to start sync for this very vault. Settings saved
// for another folder never match, and an unknown mode means no sync. For gdrive a password alone
// is enough; without it both URL and user are needed, so a URL with a user of only spaces gives
// false.
bool sync_configured_for(const SyncConfig& settings, const Path& vault_root) {
  if (!same_vault_path(Path(settings.folder), vault_root)) return false;
  if (settings.mode == "server") return has_visible_char(settings.token);
  if (settings.mode == "gdrive") {
    return !settings.cloud_password.empty() ||
           (has_visible_char(settings.cloud_url) && has_visible_char(settings.cloud_user));
  }
  if (settings.mode == "icloud") return true;
  if (settings.mode == "webdav") return has_visible_char(settings.cloud_url) && has_visible_char(settings.cloud_user);
  return false;
}

// Each thread holds its own shared pointer, so the engine stays alive until both loops return,
// even after the slot in AppState has let it go.
void start_sync_threads(const std::shared_ptr<SyncEngine>& engine) {
  set_current_sync(engine);
  start_thread("sync-worker", [engine] { sync_worker_loop(engine); });
  start_thread("sync-wait", [engine] { wait_for_server_changes(engine); });
}

// Makes the engine slot match the current vault and its settings. Success does not mean that sync
// runs: a vault that was replaced meanwhile or is not configured also returns without an error.
std::expected<void, std::string> start_vault_sync(AppHandle& app, AppState& state,
                                                  const std::shared_ptr<VaultSession>& session) {
  if (!is_current(state, session)) return {};
  const Path config_path = config_file_path(state.data_dir);
  {
    std::lock_guard lock(state.sync_mutex);
    if (!is_current(state, session)) return {};
    const bool configured = sync_configured_for(read_sync_config(config_path, *state.secrets), session->vault_root);
    if (state.sync) {
      // An engine already serving this session is left alone. One for another session, or one
      // whose sync is no longer configured, is stopped, and only a configured vault goes on to the
      // second phase.
      if (configured && engine_belongs_to(state.sync, session)) return {};
      drop_running_engine(state);
    }
    if (!configured) return {};
  }

  // The settings may have changed, or another open may have won, while the mutex was free.
  std::lock_guard lock(state.sync_mutex);
  // Everything decided under the first lock is checked again from fresh settings; the earlier
  // answer may be stale.
  SyncConfig settings = read_sync_config(config_path, *state.secrets);
  if (!sync_configured_for(settings, session->vault_root) || !is_current(state, session)) return {};
  if (state.sync) {
    if (engine_belongs_to(state.sync, session)) return {};
    drop_running_engine(state);
  }
  auto store = migrate_vault_key(state.data_dir, settings, session->vault_root.string(), state.secrets);
  if (!store) return std::unexpected(store.error());
  auto engine = new_sync_engine(session, state.data_dir, settings, *store, app);
  if (!engine) return std::unexpected(engine.error());
  (*engine)->integration = app_sync_integration();
  // The integration has to be set before this call, because the worker threads may use the engine
  // at once. The slot is filled last, so a failed key migration or engine construction never
  // leaves a half-built engine in it.
  start_sync_threads(*engine);
  state.sync = *engine;
  return {};
}

std::expected<VaultCounts, std::string> count_vault_records(VaultSession& session) {
  return session.with_reader([](SqliteConnection& reader) -> std::expected<VaultCounts, std::string> {
    VaultCounts counts;
    const std::pair<const char*, int64_t*> queries[] = {
        // The narrow list table's index of live notes: the wide `notes` rows are never read.
        {"SELECT count(*) FROM note_list WHERE deleted_at IS NULL", &counts.notes},
        {"SELECT count(*) FROM notebooks", &counts.notebooks},
        {"SELECT count(*) FROM tags", &counts.tags},
    };
    // Each query is paired with the field it fills, and the first failure discards the whole
    // answer instead of returning partial counts.
    for (const auto& [sql, out] : queries) {
      auto n = reader.query_int64(sql);
      if (!n) return std::unexpected(sql_error_text("count", n.error()));
      *out = *n;
    }
    return counts;
  });
}

// Gives {"path": null} when no vault has been remembered, so the key is present either way.
OrderedJson vault_get_answer(const Path& data_dir) {
  auto last = last_vault_setting(data_dir);
  return OrderedJson{{"path", last ? OrderedJson(*last) : OrderedJson(nullptr)}};
}

std::expected<OrderedJson, std::string> vault_open(AppHandle& app, AppState& state, const std::string& path) {
  // Runs for an already open vault too, where open_vault_session and its own check are skipped.
  if (auto ensured = run_blocking([path] { return ensure_vault_dir(path); }); !ensured) {
    return std::unexpected(ensured.error());
  }

  std::shared_ptr<VaultSession> session;
  {
    std::lock_guard lock(state.vault_mutex);
    // Reusing the session keeps its connections, and the address checks in the queue and sync
    // steps then find their work already done.
    if (state.vault && same_vault_path(state.vault->vault_root, Path(path))) session = state.vault;
  }
  if (!session) {
    const Path data_dir = state.data_dir;
    // vault_mutex is not held during the opening, which can be long. The session is published only
    // once it is complete; if a later step fails it stays current, and a retry with the same path
    // picks it up.
    auto opened = run_blocking([data_dir, path] { return open_vault_session(data_dir, path); });
    if (!opened) return std::unexpected(opened.error());
    session = *opened;
    std::lock_guard lock(state.vault_mutex);
    state.vault = session;
  }

  if (auto remembered = set_last_vault_setting(state.data_dir, session->vault_root.string()); !remembered) {
    return std::unexpected(remembered.error());
  }

  // The shell's application lives as long as the process, so the sender may keep its address.
  AppHandle* handle = &app;
  offer_event_sender([handle](std::string name, OrderedJson payload) { (void)handle->emit(name, payload); });

  // The event sender is offered before this and the sync start, so it is already in place when
  // their threads begin.
  resume_attach_queue(session);

  if (auto allowed = app.allow_asset_directory(session->vault_root); !allowed) {
    return std::unexpected(allowed.error());
  }

  if (auto synced = start_vault_sync(app, state, session); !synced) return std::unexpected(synced.error());

  // A thread the system refuses only means no tidy pass this time.
  start_thread("", [session] { run_twins_pass(*session); });

  // Counted from the index tables, not from the files in the vault.
  auto counts = run_blocking([session] { return count_vault_records(*session); });
  if (!counts) return std::unexpected(counts.error());

  OrderedJson answer = OrderedJson::object();
  // JSON strings must be valid UTF-8, while a path on disk may contain other bytes. The path is
  // the session's own, so a reused session answers with the spelling it was first opened with.
  answer["path"] = utf8_lossy(session->vault_root.string());
  answer["notes"] = counts->notes;
  answer["notebooks"] = counts->notebooks;
  answer["tags"] = counts->tags;
  return answer;
}

}  // namespace orvik
