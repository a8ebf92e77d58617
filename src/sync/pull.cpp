#include "sync/pull.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "sync/apply.hpp"
#include "sync/cat_row.hpp"
#include "sync/catalog_feed.hpp"
#include "sync/catalog_files.hpp"
#include "sync/db.hpp"
#include "sync/encryption.hpp"
#include "sync/engine.hpp"
#include "sync/fetch.hpp"
#include "sync/finish.hpp"
#include "sync/modes.hpp"
#include "sync/paths.hpp"
#include "sync/status.hpp"
#include "sync/stuck.hpp"
#include "util/diag.hpp"
#include "vault/journal.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kStuckRetries = 32;
// kv: "1" while catalog rows of a pull wait for its end (owe_full_mode_rows).
constexpr const char* kCatalogRowsOwed = "catalog_rows_owed";

std::string last_segment(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

void forget_rejection(SyncEngine& engine, const std::string& path) {
  std::lock_guard lock(engine.rejected_mutex);
  engine.rejected.erase(path);
}

// The stuck paths to try now: the 32 oldest by tries and time, and while a move to the managed
// service runs, those its retry query picks.
std::vector<std::string> retry_list(SyncEngine& engine, bool& used_out_of_space) {
  std::vector<std::string> paths;
  std::lock_guard lock(engine.db_mutex);
  if (auto stmt = engine.db.prepare("SELECT path FROM stuck ORDER BY tries, at LIMIT ?")) {
    stmt->bind_int64(1, kStuckRetries);
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      if (auto path = stmt->column_text(0)) paths.push_back(std::move(*path));
    }
  }
  if (engine.move_to_managed.load()) {
    used_out_of_space = engine.retry_out_of_space.load();
    for (auto& path : stuck_retry_query(engine.db, used_out_of_space))
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
  }
  return paths;
}

std::expected<void, SyncError> retry_stuck_files(SyncEngine& engine) {
  bool used_out_of_space = false;
  const std::vector<std::string> paths = retry_list(engine, used_out_of_space);
  const bool has_key = current_vault_key(engine) != nullptr;
  std::vector<std::string> changed_notes;
  bool meta_changed = false;
  for (const auto& path : paths) {
    if (stop_requested(engine)) break;
    const bool attachment = path.starts_with("blobs/");
    if (!is_syncable_path(path) || (attachment && !has_key)) {
      std::lock_guard lock(engine.db_mutex);
      (void)stuck_clear(engine.db, path);
      continue;
    }
    // A sealed attachment lands under the name of its content, which only the download learns.
    const std::optional<std::string> local = attachment ? std::nullopt : std::optional<std::string>(path);
    const DownloadOutcome got = download_file(engine, path, local, std::nullopt, std::nullopt);
    if (got.kind == DownloadOutcome::Kind::Failed) {
      if (is_stopping_sync_error(got.error)) return std::unexpected(got.error);
      std::lock_guard lock(engine.db_mutex);
      (void)stuck_record(engine.db, path, sync_error_text(got.error));
      continue;
    }
    if (got.kind == DownloadOutcome::Kind::NotOnServer || got.done.not_applied) {
      {
        std::lock_guard lock(engine.db_mutex);
        (void)stuck_clear(engine.db, path);
      }
      forget_rejection(engine, path);
      continue;
    }
    const DownloadDone& d = got.done;
    {
      std::lock_guard lock(engine.db_mutex);
      if (auto put = known_put(engine.db, d.local_path, d.server_hash, d.mtime, d.size, d.plain_hash); !put)
        return std::unexpected(SyncError::local(put.error()));
      if (attachment && d.plain_hash) {
        if (auto put = blobmap_put(engine.db, *d.plain_hash, last_segment(path)); !put)
          return std::unexpected(SyncError::local(put.error()));
      }
      (void)stuck_clear(engine.db, path);
    }
    forget_rejection(engine, path);
    if (is_note_json_path(d.local_path)) {
      if (auto id = note_id_of_path(d.local_path)) changed_notes.push_back(std::move(*id));
    } else if (is_metadata_path(d.local_path, false)) {
      meta_changed = true;
    }
  }
  if (!changed_notes.empty() || meta_changed) {
    if (auto finished = finish_sync_changes(engine, changed_notes, meta_changed); !finished) return finished;
  }
  if (used_out_of_space) engine.retry_out_of_space.store(false);
  return {};
}

// Ends the pull at a bound of SyncPullBounds: the cycle's push still runs, then the error stands.
SyncError pull_cut_short(SyncEngine& engine, std::string text) {
  engine.pull_cut.store(true);
  return SyncError::offline(std::move(text));
}

// The ids of `pulled` of notes in a notebook this device takes whole: the journal brings their
// files, most in this same pull, and an index row written for each from the catalog first would only
// be replaced a moment later. They wait in `engine.catalog_rows_owed`, with a mark in the sync
// database for a pull that never ends; the others are answered, in order. Each note's notebook is
// the one its row left in the catalog table, as the pull wrote it.
std::expected<std::vector<std::string>, SyncError> owe_full_mode_rows(SyncEngine& engine, const CatalogPull& pulled) {
  const std::vector<std::string>& ids = pulled.ids;
  if (ids.empty() || !engine.integration || !engine.integration->write_remote_rows) return ids;
  std::vector<std::string> now;
  std::lock_guard lock(engine.db_mutex);
  const NotebookModes modes = load_notebook_modes(engine.db);
  const size_t owed_before = engine.catalog_rows_owed.size();
  for (const auto& id : ids) {
    auto it = pulled.notebooks.find(id);
    const std::optional<std::string> none;
    const std::optional<std::string>& notebook = it != pulled.notebooks.end() ? it->second : none;
    (is_catalog_notebook(modes, notebook) ? now : engine.catalog_rows_owed).push_back(id);
  }
  if (owed_before == 0 && !engine.catalog_rows_owed.empty()) {
    if (auto marked = sync_kv_set(engine.db, kCatalogRowsOwed, "1"); !marked) {
      // Without the mark they are written now, as a catalog row always was.
      now.insert(now.end(), engine.catalog_rows_owed.begin(), engine.catalog_rows_owed.end());
      engine.catalog_rows_owed.clear();
    }
  }
  return now;
}

std::expected<void, SyncError> pull_plain_catalog(SyncEngine& engine) {
  if (current_vault_key(engine)) return {};
  auto pulled = pull_catalog(engine);
  if (!pulled) return std::unexpected(pulled.error());
  // The rows written so far are indexed even when the catalog was cut: their cursor is stored.
  auto ids = owe_full_mode_rows(engine, *pulled);
  if (!ids) return std::unexpected(ids.error());
  if (!ids->empty()) {
    if (auto rows = index_catalog_rows(engine, *ids); !rows) return std::unexpected(SyncError::local(rows.error()));
    emit_sync_changed(engine, ids->size(), false);
  }
  if (pulled->cut) {
    const SyncPullBounds& bounds = engine.pull_bounds;
    return std::unexpected(pull_cut_short(
        engine, fmt::format("catalog: the cloud's catalog went on past {} pages or {} rows in one pull; the pull "
                            "stops here and goes on from there in the next cycle",
                            bounds.catalog_pages, bounds.catalog_rows)));
  }
  return {};
}

// Whether a pull that never ended left its catalog rows owed.
bool catalog_rows_left_owed(SyncEngine& engine) {
  std::lock_guard lock(engine.db_mutex);
  return sync_kv_get(engine.db, kCatalogRowsOwed) == std::optional<std::string>("1");
}

// At the end of a pull, however it ended short of a stop: the owed catalog rows of notes whose file
// did not come are written (and announced). After a pull that never ended (`left_owed`), whose ids are gone
// with it, every catalog row is written, as an index rebuild writes them. The mark goes once the
// rows are in; a failure leaves it for the next pull.
std::expected<void, SyncError> write_owed_catalog_rows(SyncEngine& engine, bool left_owed) {
  std::vector<std::string> owed = std::move(engine.catalog_rows_owed);
  engine.catalog_rows_owed.clear();
  if (!left_owed && owed.empty()) return {};
  // A stop is not held up by them: the mark stays, and the next pull writes every row.
  if (stop_requested(engine)) return {};
  if (left_owed) {
    auto sync_db = engine.vault->sync_db();
    if (sync_db && engine.integration && engine.integration->write_remote_rows) {
      int64_t rows_in_catalog = 0;
      {
        std::lock_guard lock(engine.db_mutex);
        rows_in_catalog = engine.db.query_int64("SELECT count(*) FROM catalog").value_or(0);
      }
      if (auto rows = index_catalog_rows(*engine.vault, *sync_db, nullptr, engine.integration->write_remote_rows);
          !rows)
        return std::unexpected(SyncError::local(rows.error()));
      if (rows_in_catalog > 0) emit_sync_changed(engine, static_cast<size_t>(rows_in_catalog), false);
    }
  } else {
    const std::vector<std::string> still_remote = ids_without_note_file(engine.vault->vault_root, owed);
    if (!still_remote.empty()) {
      if (auto rows = index_catalog_rows(engine, still_remote); !rows)
        return std::unexpected(SyncError::local(rows.error()));
      emit_sync_changed(engine, still_remote.size(), false);
    }
  }
  std::lock_guard lock(engine.db_mutex);
  if (auto cleared = sync_kv_set(engine.db, kCatalogRowsOwed, "0"); !cleared)
    return std::unexpected(SyncError::local(cleared.error()));
  return {};
}

// Compares the page's epoch with the stored one. A new epoch on a device that had read the journal
// restarts the reading from 0 and opens the resend check; answers true when the page must be asked
// for again.
std::expected<bool, SyncError> check_epoch(SyncEngine& engine, const std::string& epoch, int64_t since) {
  std::optional<std::string> stored;
  {
    std::lock_guard lock(engine.db_mutex);
    SqliteConnection& db = engine.db;
    stored = sync_kv_get(db, "epoch");
    if (stored == epoch || (!stored && epoch == "0")) return false;
    if (auto begun = db.exec("BEGIN"); !begun) return std::unexpected(sync_db_error(begun.error()));
    auto write = [&]() -> std::expected<void, std::string> {
      if (auto set = sync_kv_set(db, "epoch", epoch); !set) return set;
      if (since <= 0) return {};
      if (auto set = sync_kv_set(db, "cursor", "0"); !set) return set;
      if (auto set = sync_kv_set(db, "resend_check", "1"); !set) return set;
      if (auto cleared = db.exec("DELETE FROM seen"); !cleared) return std::unexpected(sql_error_text("seen", cleared.error()));
      return {};
    };
    if (auto written = write(); !written) {
      (void)db.exec("ROLLBACK");
      return std::unexpected(SyncError::local(written.error()));
    }
    if (auto committed = commit_sync_transaction(db); !committed) return std::unexpected(committed.error());
  }
  if (since <= 0) return false;
  engine.cursor.store(0);
  const std::string old_epoch = stored ? fmt::format("Some(\"{}\")", *stored) : std::string("None");
  diag_line(fmt::format("[sync] cloud journal rebuilt ({} → {}): reading it from the start", old_epoch, epoch));
  return true;
}

// While the journal is read again, every path it names is noted in `seen`.
std::expected<void, SyncError> note_seen_paths(SyncEngine& engine, const std::vector<Change>& changes) {
  std::lock_guard lock(engine.db_mutex);
  SqliteConnection& db = engine.db;
  const bool rereading = sync_kv_get(db, "resend_check") == "1";
  engine.journal_reread.store(rereading);
  if (!rereading || changes.empty()) return {};
  if (auto begun = db.exec("BEGIN"); !begun) return std::unexpected(sync_db_error(begun.error()));
  auto stmt = db.prepare("INSERT OR IGNORE INTO seen(path) VALUES(?)");
  if (!stmt) {
    (void)db.exec("ROLLBACK");
    return std::unexpected(sync_db_error(stmt.error()));
  }
  for (const auto& change : changes) {
    stmt->reset();
    stmt->bind_text(1, change.path);
    if (auto done = stmt->run(); !done) {
      (void)db.exec("ROLLBACK");
      return std::unexpected(sync_db_error(done.error()));
    }
  }
  return commit_sync_transaction(db);
}

// The last change of every path of the page, in the order of those last entries.
std::vector<Change> last_change_per_path(const std::vector<Change>& changes) {
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < changes.size(); ++i) last[changes[i].path] = i;
  std::vector<Change> out;
  for (size_t i = 0; i < changes.size(); ++i)
    if (last[changes[i].path] == i) out.push_back(changes[i]);
  return out;
}

std::expected<void, SyncError> check_key_file(SyncEngine& engine, const std::vector<Change>& selected) {
  for (const auto& change : selected) {
    if (change.path != kServerKeyFilePath) continue;
    std::optional<std::string> recorded;
    {
      std::lock_guard lock(engine.db_mutex);
      recorded = srv_digest(engine.db, change.path);
    }
    if (change.sha256 && recorded && *recorded == *change.sha256) continue;
    if (auto checked = ensure_sync_encryption(engine); !checked) return checked;
  }
  return {};
}

// The attachments of a page on an encrypted server: deletions of copies that came from that server
// name, matches of attachments already here, and the rest fetched now or when a note needs them.
std::expected<void, SyncError> pull_sealed_attachments(SyncEngine& engine, const std::vector<Change>& attachments) {
  if (attachments.empty()) return {};
  const Path& root = engine.vault->vault_root;
  std::vector<std::string> downloads;
  {
    std::lock_guard db_lock(engine.db_mutex);
    SqliteConnection& db = engine.db;
    const NotebookModes modes = load_notebook_modes(db);
    bool eager = !modes.default_catalog;
    for (const auto& [notebook, catalog] : modes.catalog) eager = eager && !catalog;
    std::lock_guard counters_lock(engine.counters_mutex);
    for (const auto& change : attachments) {
      const std::string server_name = last_segment(change.path);
      const std::optional<std::string> plain = blobmap_plain_for(db, server_name);
      std::optional<std::string> local;
      if (plain && is_syncable_path(attachment_server_path(*plain))) local = attachment_server_path(*plain);
      engine.counters.pulled += 1;
      if (change.is_deletion()) {
        if (!local) continue;
        auto entry = known_entry(db, *local);
        if (!entry || !entry->enc || entry->sha256 != server_name) continue;
        (void)::unlink((root / *local).c_str());
        if (auto gone = known_delete(db, *local); !gone) return std::unexpected(gone.error());
        engine.counters.deleted_local += 1;
        continue;
      }
      if (local) {
        if (auto stamp = file_stamp(root / *local)) {
          if (auto put = known_put(db, *local, server_name, stamp->mtime, stamp->size, plain); !put)
            return std::unexpected(SyncError::local(put.error()));
          engine.counters.matched += 1;
          continue;
        }
      }
      if (eager) {
        downloads.push_back(change.path);
      } else {
        engine.counters.skipped += 1;
      }
    }
  }
  if (downloads.empty()) return {};
  stage_begin(engine, "blobs", static_cast<int64_t>(downloads.size()));
  const std::vector<DownloadOutcome> outcomes = fetch_blob_paths(engine, downloads, engine.migration_running.load());
  stage_end(engine);
  return record_transfer_results(engine, outcomes);
}

// Whether a new version in the page belongs to a note the catalog table has no row for: a note
// stored on the server after this cycle read the catalog feed. Its notebook, and so its mode, is
// known only once the feed is read again.
bool page_names_unlisted_notes(SyncEngine& engine, const std::vector<Change>& files) {
  std::lock_guard lock(engine.db_mutex);
  auto stmt = engine.db.prepare("SELECT 1 FROM catalog WHERE id=?");
  if (!stmt) return false;
  for (const auto& change : files) {
    if (change.is_deletion() || !change.path.starts_with("notes/")) continue;
    auto id = note_id_of_path(change.path);
    if (!id) continue;
    stmt->reset();
    stmt->bind_text(1, *id);
    auto row = stmt->step();
    if (row && !*row) return true;
  }
  return false;
}

// Applies a page. On a device without a vault key the page's finish is left in `to_finish` (a
// page whose files brought a failure finishes here, as its failure ends the reading); with a key
// the page is finished before this answers.
std::expected<void, SyncError> apply_page(SyncEngine& engine, const std::vector<Change>& selected,
                                          std::optional<PulledPage>& to_finish) {
  std::vector<Change> files;
  for (const auto& change : selected)
    if (is_syncable_path(change.path)) files.push_back(change);
  const SyncVaultKey key = current_vault_key(engine);
  if (!key) {
    if (page_names_unlisted_notes(engine, files)) {
      if (auto catalog = pull_plain_catalog(engine); !catalog) return catalog;
    }
    auto page = take_remote_changes(engine, files);
    if (!page) return std::unexpected(page.error());
    if (page->attachments_error || page->stopping) return finish_pulled_page(engine, *page);
    to_finish = std::move(*page);
    return {};
  }

  std::vector<Change> catalog_files;
  for (const auto& change : selected)
    if (catalog_path_id(change.path)) catalog_files.push_back(change);
  std::vector<Change> attachments;
  std::vector<Change> others;
  for (auto& change : files) (change.path.starts_with("blobs/") ? attachments : others).push_back(std::move(change));
  if (auto pulled = pull_sealed_attachments(engine, attachments); !pulled) return pulled;
  if (auto applied = apply_remote_changes(engine, others); !applied) return applied;
  return apply_catalog_changes(engine, *key, catalog_files);
}

std::expected<void, SyncError> store_cursor(SyncEngine& engine, int64_t next) {
  {
    std::lock_guard lock(engine.db_mutex);
    if (auto set = sync_kv_set(engine.db, "cursor", std::to_string(next)); !set)
      return std::unexpected(SyncError::local(set.error()));
  }
  engine.cursor.store(next);
  return {};
}

// How a reading of the journal ended without an error.
enum class JournalRead {
  Whole,    // to its end (or the stop flag)
  Stalled,  // a page promised more without moving the cursor
};

// The finish of the last page whose files are in, running beside the next page's transfers: the
// index work of one page and the downloads of the next use different resources. The cursor after a
// page is stored only once its finish is done, so a failure or a crash reads the page again.
class PendingFinish {
 public:
  explicit PendingFinish(SyncEngine& engine) : engine_(engine) {}

  void start(PulledPage page, int64_t next) {
    next_ = next;
    running_.emplace([this, page = std::move(page)] { return finish_pulled_page(engine_, page); });
  }

  // Waits for the finish under way and stores the cursor after its page; nothing under way: success.
  std::expected<void, SyncError> settle() {
    if (!running_) return {};
    auto finished = running_->wait();
    running_.reset();
    if (!finished) return finished;
    return store_cursor(engine_, next_);
  }

  // After the tables were started over: waits for the finish under way, its cursor not stored.
  void discard() {
    if (running_) (void)running_->wait();
    running_.reset();
  }

  // Where the next page starts: after the page still finishing, else at the stored cursor.
  int64_t cursor_or(int64_t stored) const { return running_ ? next_ : stored; }

  // A way out that has an answer of its own: the finish under way is still waited for and its
  // cursor stored, but a failure of the finish comes first, as it came first.
  template <typename T>
  std::expected<T, SyncError> settle_then(std::expected<T, SyncError> answer) {
    if (auto settled = settle(); !settled) return std::unexpected(settled.error());
    return answer;
  }

 private:
  SyncEngine& engine_;
  int64_t next_ = 0;
  std::optional<FinishBeside> running_;
};

// The next journal page, asked for while this page's files come in: the server's answer and its
// reading here then take no time of the pull's own. Taken only by a reading that starts where it
// was asked from; any other reading, and a way out, waits for it and drops it.
class PageAhead {
 public:
  void ask(SyncClient& client, int64_t since) {
    since_ = since;
    running_ = std::async(std::launch::async, [&client, since] { return client.changes_page(since); });
  }
  void drop() {
    if (running_.valid()) (void)running_.get();
  }
  std::expected<ChangesPage, SyncError> take(SyncClient& client, int64_t since) {
    if (running_.valid()) {
      auto page = running_.get();
      if (since_ == since) return page;
    }
    return client.changes_page(since);
  }

 private:
  int64_t since_ = 0;
  std::future<std::expected<ChangesPage, SyncError>> running_;
};

// Whether the page's changes name the server's key file, whose change can start over the tables.
bool names_key_file(const std::vector<Change>& changes) {
  return std::any_of(changes.begin(), changes.end(), [](const Change& c) { return c.path == kServerKeyFilePath; });
}

// Whether the stored epoch differs from the page's: then check_epoch may start the reading over.
bool epoch_differs(SyncEngine& engine, const std::string& epoch) {
  std::lock_guard lock(engine.db_mutex);
  const std::optional<std::string> stored = sync_kv_get(engine.db, "epoch");
  return !(stored == epoch || (!stored && epoch == "0"));
}

std::expected<JournalRead, SyncError> read_journal(SyncEngine& engine) {
  const SyncPullBounds& bounds = engine.pull_bounds;
  int64_t pages = 0;
  int64_t changes = 0;
  PendingFinish pending(engine);
  PageAhead ahead;
  using Read = std::expected<JournalRead, SyncError>;
  for (;;) {
    if (stop_requested(engine)) return pending.settle_then(Read(JournalRead::Whole));
    // The cursor after a page still finishing is not stored yet: the next page starts there.
    const int64_t from = pending.cursor_or(engine.cursor.load());
    auto page = ahead.take(*engine.client, from);
    if (!page) return pending.settle_then(Read(std::unexpected(page.error())));
    // What may start the tables or the reading over waits for the page before.
    if ((page->epoch && epoch_differs(engine, *page->epoch)) || names_key_file(page->changes) ||
        current_vault_key(engine)) {
      if (auto settled = pending.settle(); !settled) return std::unexpected(settled.error());
    }
    if (page->epoch) {
      auto restart = check_epoch(engine, *page->epoch, from);
      if (!restart) return pending.settle_then(Read(std::unexpected(restart.error())));
      if (*restart) continue;
    }
    if (auto noted = note_seen_paths(engine, page->changes); !noted)
      return pending.settle_then(Read(std::unexpected(noted.error())));
    if (page->changes.empty()) return pending.settle_then(Read(JournalRead::Whole));
    set_sync_state(engine, "pulling", std::max<int64_t>(page->seq - from, 0), std::nullopt, false);
    // Not for a last page, one that stalls, one past the pull's bounds, nor one a push of this
    // device's edits will follow.
    if (const int64_t after = page->next.value_or(from);
        page->more && after > from && pages + 1 < bounds.journal_pages &&
        changes + static_cast<int64_t>(page->changes.size()) < bounds.journal_changes && changed_path_count() == 0)
      ahead.ask(*engine.client, after);

    const std::vector<Change> selected = last_change_per_path(page->changes);
    if (auto checked = check_key_file(engine, selected); !checked)
      return pending.settle_then(Read(std::unexpected(checked.error())));
    std::optional<PulledPage> to_finish;
    if (!engine.key_reset.load()) {
      if (auto applied = apply_page(engine, selected, to_finish); !applied)
        return pending.settle_then(Read(std::unexpected(applied.error())));
    }
    // A new vault key emptied the tables and set the cursor back: the page does not count.
    if (engine.key_reset.exchange(false)) {
      pending.discard();
      continue;
    }

    const int64_t next = page->next.value_or(from);
    // The page before is finished before this one's cursor can follow it; this page's finish then
    // runs beside the next page's transfers.
    if (auto settled = pending.settle(); !settled) {
      // This page's files are in: they are finished all the same, as they were when pages were
      // taken one after the other and the failure came before their transfers.
      if (to_finish) (void)finish_pulled_page(engine, *to_finish);
      return std::unexpected(settled.error());
    }
    if (to_finish) {
      pending.start(std::move(*to_finish), next);
    } else if (auto stored = store_cursor(engine, next); !stored) {
      return std::unexpected(stored.error());
    }
    if (!page->more) return pending.settle_then(Read(JournalRead::Whole));
    // Asked again, the same page would come back for ever and the cycle would never reach its push.
    if (next <= from) {
      diag_line(fmt::format("[sync] the cloud journal promised more changes after {} but its cursor went to {}: "
                            "the rest is asked for in the next cycle",
                            from, next));
      return pending.settle_then(Read(JournalRead::Stalled));
    }
    pages += 1;
    changes += static_cast<int64_t>(page->changes.size());
    if (pages >= bounds.journal_pages || changes >= bounds.journal_changes) {
      return pending.settle_then(Read(std::unexpected(pull_cut_short(
          engine, fmt::format("changes: the cloud journal went on past {} pages or {} changes in one pull; the pull "
                              "stops here and goes on from there in the next cycle",
                              bounds.journal_pages, bounds.journal_changes)))));
    }
    if (changed_path_count() > 0) {
      // The push adds to the journal: the page after it is asked for after it (edits made since
      // the page after this one was asked for).
      ahead.drop();
      if (auto settled = pending.settle(); !settled) return std::unexpected(settled.error());
      if (auto pushed = engine.steps.push(engine, false); !pushed) return std::unexpected(pushed.error());
    }
    set_sync_state(engine, "pulling", std::max<int64_t>(page->seq - next, 0), std::nullopt, false);
  }
}

// After the journal was read again from its start: what this device synced but the journal no
// longer names is gone from the server, and goes up again with the next push.
std::expected<void, SyncError> forget_files_the_server_lost(SyncEngine& engine) {
  size_t missing_count = 0;
  {
    std::lock_guard lock(engine.db_mutex);
    SqliteConnection& db = engine.db;
    if (sync_kv_get(db, "resend_check") != "1") return {};
    std::vector<std::string> missing;
    if (auto rows = db.prepare("SELECT path, enc FROM known")) {
      auto seen = db.prepare("SELECT 1 FROM seen WHERE path=?");
      if (!seen) return std::unexpected(sync_db_error(seen.error()));
      for (;;) {
        auto row = rows->step();
        if (!row || !*row) break;
        auto path = rows->column_text(0);
        if (!path) continue;
        std::optional<std::string> server_path = *path;
        if (rows->column_int64(1) != 0 && path->starts_with("blobs/")) {
          auto server = blobmap_server_for(db, last_segment(*path));
          server_path = server ? std::optional<std::string>(attachment_server_path(*server)) : std::nullopt;
        }
        bool on_server = false;
        if (server_path) {
          seen->reset();
          seen->bind_text(1, *server_path);
          auto hit = seen->step();
          on_server = hit && *hit;
        }
        if (!on_server) missing.push_back(std::move(*path));
      }
    }
    if (auto begun = db.exec("BEGIN"); !begun) return std::unexpected(sync_db_error(begun.error()));
    auto write = [&]() -> std::expected<void, SyncError> {
      for (const auto& path : missing)
        if (auto gone = known_delete(db, path); !gone) return gone;
      for (const char* sql : {"DELETE FROM srv WHERE path LIKE 'catalog/%' AND path NOT IN (SELECT path FROM seen)",
                              "DELETE FROM seen", "DELETE FROM kv WHERE k='resend_check'"}) {
        if (auto done = db.exec(sql); !done) return std::unexpected(sync_db_error(done.error()));
      }
      return {};
    };
    if (auto written = write(); !written) {
      (void)db.exec("ROLLBACK");
      return written;
    }
    if (auto committed = commit_sync_transaction(db); !committed) return committed;
    missing_count = missing.size();
  }
  engine.journal_reread.store(false);
  {
    std::lock_guard lock(engine.rejected_mutex);
    engine.rejected.clear();
  }
  if (missing_count > 0) {
    diag_line(fmt::format("[sync] {} files are not in the cloud: sending them again", missing_count));
    engine.resend.store(true);
  }
  return {};
}

}  // namespace

std::expected<void, SyncError> pull_changes(SyncEngine& engine) {
  OptimizeOnceGuard optimize_once(engine);
  const bool left_owed = catalog_rows_left_owed(engine);
  auto pulled = [&]() -> std::expected<void, SyncError> {
    if (auto retried = retry_stuck_files(engine); !retried) return retried;
    if (stop_requested(engine)) return {};
    if (auto catalog = pull_plain_catalog(engine); !catalog) return catalog;
    auto read = read_journal(engine);
    if (!read) return std::unexpected(read.error());
    // Only a journal read to its end tells which files the server lost.
    if (stop_requested(engine) || *read == JournalRead::Stalled) return {};
    return forget_files_the_server_lost(engine);
  }();
  auto owed = write_owed_catalog_rows(engine, left_owed);
  if (!pulled) return pulled;
  return owed;
}

}  // namespace orvik
