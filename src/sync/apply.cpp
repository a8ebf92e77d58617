/*
 * Brings one page of remote changes into the local vault and records the result.
 * take_remote_changes reads the page's known rows up front, works through the changes with
 * run_transfers_by_shard, installs the staged downloads and then writes the outcomes in one
 * transaction. A change travels as a PulledChange: apply_pulled_change decides between deleting,
 * keeping, reconciling and downloading, and record_page turns the answer into database rows and
 * counters. finish_pulled_page must follow, since it does the page's closing work and reports the
 * errors the page carried along. The page's database mutex is taken for its reads and its writes,
 * not across the transfers.
 */
#include "sync/apply.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "crypto/sealed.hpp"
#include "sync/conflict_copy.hpp"
#include "sync/db.hpp"
#include "sync/engine.hpp"
#include "sync/fetch.hpp"
#include "sync/finish.hpp"
#include "sync/push.hpp"
#include "sync/status.hpp"
#include "sync/upload.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"
#include "vault/journal.hpp"
#include "vault/note_record.hpp"
#include "vault/writers.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// The stamp recorded for a local version that must still go up: it matches no file, so the next
// push reads the file again instead of taking it as synced.
constexpr int64_t kUnsentStamp = -1;

// record_page looks at the failure before anything else, so no action needs to be set here.
PulledChange failed_change(std::string path, SyncError error) {
  PulledChange out;
  out.path = std::move(path);
  out.failure = std::move(error);
  return out;
}

// Callers that wrote a file set downloaded afterwards; a record without it is counted as matched.
void set_record(PulledChange& out, std::string sha256, std::optional<std::string> plain, int64_t mtime, int64_t size) {
  out.action = PulledChange::Known::Record;
  out.sha256 = std::move(sha256);
  out.plain = std::move(plain);
  out.mtime = mtime;
  out.size = size;
}

bool any_catalog_notebook(const NotebookModes& modes) {
  for (const auto& [notebook, catalog] : modes.catalog)
    if (catalog) return true;
  return false;
}

// A new server version that this device does not take now (catalog mode).
bool left_on_server(const Path& root, std::string_view path, const PulledChangeContext& context) {
  // A blob path names no notebook, so a single catalog notebook is enough to leave new blobs on
  // the server.
  if (path.starts_with("blobs/")) return context.modes.default_catalog || any_catalog_notebook(context.modes);
  if (!path.starts_with("notes/")) return false;
  auto id = note_id_of_path(path);
  if (!id) return true;
  auto found = context.notebooks.find(*id);
  const std::optional<std::string> notebook = found == context.notebooks.end() ? std::nullopt : found->second;
  if (!is_catalog_notebook(context.modes, notebook)) return false;
  // A note whose file is already on this device goes on taking new versions, but its history
  // entries stay on the server.
  return !(note_file_exists(root, *id) && !is_history_path(path));
}

// Removes `folder` and then its parent when each is empty, never the vault folder itself.
void remove_empty_folders(const fs::path& root, fs::path folder) {
  for (int i = 0; i < 2 && folder != root && path_is_within(folder, root); ++i) {
    // rmdir refuses a folder that still holds something, and that refusal ends the walk, so no
    // separate emptiness check is needed.
    if (::rmdir(folder.c_str()) != 0) return;
    folder = folder.parent_path();
  }
}

PulledChange apply_deletion(SyncEngine& engine, const Change& change, const fs::path& local,
                            const std::optional<SyncFileStamp>& stamp, const std::optional<std::string>& digest,
                            const KnownEntry* entry) {
  PulledChange out;
  out.path = change.path;
  out.action = PulledChange::Known::Forget;
  // digest is set whenever stamp is, which makes the dereference valid after the stamp test. In
  // all three cases the known row is still forgotten and the disk is left alone.
  if (!entry || !stamp || *digest != known_plain_hash(*entry)) return out;  // a local edit stays and goes up again
  {
    // The stamp was taken before this lock, so it is compared again while holding it; otherwise a
    // write made under the same lock after the hash would be deleted unseen.
    std::lock_guard write_lock(note_write_lock());
    // Written meanwhile: the edit is newer than the deletion.
    if (file_stamp(local) != stamp) return out;
    if (::unlink(local.c_str()) != 0 && errno != ENOENT)
      return failed_change(change.path, SyncError::local(fmt::format("deleting {}: {}", local.string(), io_error_text(errno))));
  }
  remove_empty_folders(engine.vault->vault_root, local.parent_path());
  out.deleted_locally = true;
  out.note_file = is_note_json_path(change.path);
  out.metadata = is_metadata_path(change.path, false);
  return out;
}

// While the journal is read again after a restart: a note whose local copy is unchanged since the
// last sync keeps the newer of the two versions and the other in its history. Nothing: fetch it.
std::optional<PulledChange> reconcile_note(SyncEngine& engine, const Change& change, const fs::path& local,
                                           const SyncFileStamp& stamp, const std::string& digest,
                                           const SyncVaultKey& key) {
  auto got = engine.client->server_get_file(change.path, download_limit(change.size));
  if (!got) return failed_change(change.path, got.error());
  // Returning nothing sends apply_pulled_change on to the ordinary download, so cases this
  // function cannot judge are handed over and not treated as failures.
  if (!*got) return std::nullopt;
  const std::string& bytes = **got;
  const std::string server_digest = sha256_hex(bytes);
  std::optional<SecureBytes> opened;
  if (key) {
    if (bytes.size() <= 4 || !bytes.starts_with(crypto::kSealedMagic)) return std::nullopt;
    auto plain = crypto::open_sealed(*key, bytes, change.path);
    if (!plain) return std::nullopt;
    opened = std::move(*plain);
  }
  // The view points into opened or bytes, and both must stay alive for as long as it is used.
  const std::string_view server_plain = opened ? opened->view() : std::string_view(bytes);
  const std::string plain_digest = opened ? sha256_hex(server_plain) : server_digest;
  // With a key, the server's digest covers the sealed bytes, so the digest of the plain content is
  // stored beside it to compare with local files. Without one the two are the same.
  const std::optional<std::string> recorded_plain = key ? std::optional<std::string>(plain_digest) : std::nullopt;

  PulledChange out;
  out.path = change.path;
  if (plain_digest == digest) {
    set_record(out, server_digest, recorded_plain, stamp.mtime, stamp.size);
    return out;
  }
  auto local_bytes = read_file_bytes(local);
  if (!local_bytes) return std::nullopt;
  // The server's version goes first and the local one second: with updated 200 on the server and
  // 150 here, second_older is true, the local text goes to history under 150 and the server's is
  // installed.
  auto order = compare_updated(server_plain, *local_bytes);
  if (!order) return std::nullopt;

  if (order->second_older) {
    // The local text must be in history before the install replaces the file; a failure here
    // returns with the note file untouched.
    if (auto kept = keep_in_history(local, *local_bytes, order->second); !kept)
      return failed_change(change.path, SyncError::local(kept.error()));
    auto temp = write_temp_file(local, server_plain);
    if (!temp) return failed_change(change.path, temp.error());
    // The stamp seen before the fetch goes along with the install, whose result may carry a
    // conflict copy.
    auto installed = install_download(change.path, *temp, local, stamp, engine.device_label);
    if (!installed) return failed_change(change.path, installed.error());
    set_record(out, server_digest, recorded_plain, installed->mtime, installed->size);
    out.downloaded = true;
    out.bytes = installed->size;
    out.conflict_copy = installed->conflict_copy;
    out.note_file = true;
    return out;
  }
  // The older server version is filed under its own time while the local file stays in place.
  if (auto kept = keep_in_history(local, server_plain, order->first); !kept)
    return failed_change(change.path, SyncError::local(kept.error()));
  push_changed_path(local);
  // The local version is the newer one and still has to go up: recorded under the server's digest
  // with a stamp no file has, so the push compares its content and sends it with that base.
  set_record(out, server_digest, recorded_plain, kUnsentStamp, kUnsentStamp);
  return out;
}

// The outcome of a change from its download's.
PulledChange pulled_from_download(SyncEngine& engine, const Change& change, const DownloadOutcome& got) {
  PulledChange out;
  out.path = change.path;
  if (got.kind == DownloadOutcome::Kind::Failed) return failed_change(change.path, got.error);
  const DownloadDone& d = got.done;
  // A staged download is not installed yet, so there is no record to make. Its index is passed on,
  // and take_remote_changes calls this function again with the result of the install.
  if (got.kind == DownloadOutcome::Kind::Done && d.staged) {
    out.staged = d.staged;
    return out;
  }
  if (got.kind == DownloadOutcome::Kind::Done && d.older) {
    // The local version is the newer one: recorded under the server's digest with a stamp no file
    // has, so the push sends it with that base instead of meeting a conflict.
    push_changed_path(engine.vault->vault_root / change.path);
    set_record(out, d.server_hash, d.plain_hash, kUnsentStamp, kUnsentStamp);
    return out;
  }
  if (got.kind == DownloadOutcome::Kind::NotOnServer || d.not_applied) return out;
  set_record(out, d.server_hash, d.plain_hash, d.mtime, d.size);
  out.downloaded = d.written;
  // Content that was not written is still recorded, but adds no bytes and asks for no reindex.
  out.bytes = d.written ? d.size : 0;
  out.conflict_copy = d.conflict_copy;
  if (d.written) {
    out.note_file = is_note_json_path(change.path);
    out.metadata = is_metadata_path(change.path, true);
  }
  return out;
}

PulledChange fetch_changed_file(SyncEngine& engine, const Change& change, const std::optional<SyncFileStamp>& stamp,
                                const std::optional<std::string>& digest, const KnownEntry* entry,
                                DownloadStaging* staging) {
  const bool resend_check = engine.journal_reread.load();
  std::optional<SyncFileStamp> expected;
  // A file that is absent or still equal to its known row is expected to keep its present stamp.
  // During a journal reread a match with the row is not enough, and the file takes the other
  // branch.
  const bool unchanged_here = !stamp || (entry && *digest == known_plain_hash(*entry) && !resend_check);
  if (unchanged_here) {
    expected = stamp;
  } else if (conflict_copy_path(change.path, engine.device_label, 0)) {
    // The file here may hold content that must not be overwritten, so it gets a stamp that cannot
    // match, provided a conflict copy can be named for the path; otherwise expected stays empty.
    expected = kNeverMatchingStamp;
  }
  // The hash travels with the stamp it was taken at, since it describes the file in that state
  // only.
  std::optional<KnownContent> known;
  if (stamp) known = KnownContent{*digest, *stamp};

  return pulled_from_download(
      engine, change, download_file(engine, change.path, change.path, expected, known, change.size, staging));
}

std::optional<int64_t> apply_updated_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("updated");
  if (it == value.end()) return std::nullopt;
  // The JSON library reports unsigned numbers as integers too, so signed ones are taken here and
  // the others below with a range check: 9223372036854775808 gives nothing, as it does not fit in
  // int64_t.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(it->get<uint64_t>());
  return std::nullopt;
}

// The page's known rows, modes and notebooks of notes, read under the database mutex.
std::expected<PulledChangeContext, SyncError> prepare_context(SyncEngine& engine, const std::vector<Change>& changes) {
  PulledChangeContext context;
  std::lock_guard lock(engine.db_mutex);
  // The page's rows are read in one transaction: a statement outside one takes and drops the log's
  // read lock each time, a few system calls for each of the page's files.
  auto read = SqliteTransaction::begin(engine.db, /*immediate=*/false);
  context.modes = load_notebook_modes(engine.db);
  for (const auto& change : changes)
    if (auto entry = known_entry(engine.db, change.path)) context.known[change.path] = std::move(*entry);
  auto stmt = engine.db.prepare("SELECT notebook FROM catalog WHERE id=?");
  if (!stmt) return std::unexpected(sync_db_error(stmt.error()));
  for (const auto& change : changes) {
    auto id = note_id_of_path(change.path);
    // A page can hold a note and several of its history entries; the notebook is looked up once
    // per id.
    if (!id || context.notebooks.contains(*id)) continue;
    stmt->reset();
    stmt->bind_text(1, *id);
    auto row = stmt->step();
    // A note without a catalog row, or a failed step, is stored as having no notebook, and
    // left_on_server reads a missing id the same way.
    context.notebooks[*id] = row && *row ? stmt->column_text(0) : std::nullopt;
  }
  // A statement left on a row would hold the read transaction open past the commit.
  stmt->reset();
  if (read) (void)read->commit();
  return context;
}

// What take_remote_changes needs after the commit: the first stopping error, the notes to reindex,
// whether metadata changed, and the refused paths for engine.rejected.
struct PageRecord {
  std::optional<SyncError> stopping;
  std::vector<std::string> reindex;
  bool metadata = false;
  std::vector<std::pair<std::string, std::string>> refused;  // (path, error text)
};

// Writes the outcomes of a page in one transaction; the caller holds the database mutex.
std::expected<PageRecord, SyncError> record_page(SyncEngine& engine, const std::vector<PulledChange>& outcomes) {
  PageRecord page;
  SqliteConnection& db = engine.db;
  if (auto begun = db.exec("BEGIN"); !begun) return std::unexpected(sync_db_error(begun.error()));
  auto abandon = [&](SyncError error) -> std::expected<PageRecord, SyncError> {
    (void)db.exec("ROLLBACK");
    return std::unexpected(std::move(error));
  };
  {
    // Taken while the caller holds the database mutex. fetch_blob_paths takes the two locks
    // separately, so code that nests them should keep this order to avoid a deadlock.
    std::lock_guard counters_lock(engine.counters_mutex);
    SyncCounters& counters = engine.counters;
    for (const auto& o : outcomes) {
      if (o.failure) {
        if (is_stopping_sync_error(*o.failure)) {
          // A stopping error leaves its change without a row or a counter, and only the first is
          // kept. The loop goes on so that the page's finished changes are still committed.
          if (!page.stopping) page.stopping = *o.failure;
          continue;
        }
        const std::string text = sync_error_text(*o.failure);
        diag_line(fmt::format("[sync] {}: {}; файл отложен, остальные идут дальше", o.path, text));
        // Other failures are written in the same transaction as the rest of the page, so a
        // rollback drops them too.
        if (auto recorded = stuck_record(db, o.path, text); !recorded) return abandon(SyncError::local(recorded.error()));
        counters.skipped += 1;
        page.refused.emplace_back(o.path, text);
        continue;
      }
      counters.pulled += 1;
      switch (o.action) {
        case PulledChange::Known::Record:
          if (auto put = known_put(db, o.path, o.sha256, o.mtime, o.size, o.plain); !put)
            return abandon(SyncError::local(put.error()));
          if (!o.downloaded) counters.matched += 1;
          break;
        case PulledChange::Known::Forget:
          if (auto gone = known_delete(db, o.path); !gone) return abandon(gone.error());
          break;
        case PulledChange::Known::Keep:
          counters.skipped += 1;
          break;
      }
      if (o.downloaded) {
        counters.downloaded += 1;
        counters.downloaded_bytes += o.bytes;
      }
      if (o.conflict_copy) counters.conflicts += 1;
      if (o.deleted_locally) counters.deleted_local += 1;
      if (o.note_file) {
        if (auto id = note_id_of_path(o.path)) page.reindex.push_back(std::move(*id));
      }
      page.metadata = page.metadata || o.metadata;
    }
  }
  if (auto committed = commit_sync_transaction(db); !committed) return std::unexpected(committed.error());
  return page;
}

}  // namespace

// vault.json counts when it was fetched but not when it was deleted; blobs and notes count in
// neither case.
bool is_metadata_path(std::string_view path, bool fetched) {
  if (path.starts_with("blobs/") || path.starts_with("notes/")) return false;
  return fetched || path != "vault.json";
}

// Gives nothing when either text does not parse or lacks a usable updated value, or when both
// values are equal, since then neither can be called older.
std::optional<UpdatedOrder> compare_updated(std::string_view first, std::string_view second) {
  auto a = parse_json_text(first);
  auto b = parse_json_text(second);
  if (!a || !b) return std::nullopt;
  auto first_updated = apply_updated_of(*a);
  auto second_updated = apply_updated_of(*b);
  if (!first_updated || !second_updated || *first_updated == *second_updated) return std::nullopt;
  return UpdatedOrder{*first_updated, *second_updated < *first_updated, *second_updated};
}

std::expected<void, std::string> keep_in_history(const fs::path& note_file, std::string_view bytes, int64_t start) {
  const fs::path folder = note_file.parent_path() / "history";
  std::lock_guard write_lock(note_write_lock());
  auto slot = write_history_slot(folder, start, bytes);
  if (!slot) return std::unexpected(slot.error());
  // write_history_slot answers with a slot number, and the path is built from that answer, not
  // from the start that was asked for.
  push_changed_path(folder / (std::to_string(*slot) + ".json"));
  return {};
}

PulledChange apply_pulled_change(SyncEngine& engine, const Change& change, const PulledChangeContext& context) {
  PulledChange out;
  out.path = change.path;
  // Only a syncable path is ever joined to the vault folder: a hostile entry touches nothing.
  if (!is_syncable_path(change.path)) return out;
  auto found = context.known.find(change.path);
  const KnownEntry* entry = found == context.known.end() ? nullptr : &found->second;
  const fs::path local = engine.vault->vault_root / change.path;
  const std::optional<SyncFileStamp> stamp = file_stamp(local);
  std::optional<std::string> digest;
  // From here on digest has a value exactly when stamp has one, and the later dereferences rely on
  // it.
  if (stamp) {
    auto d = local_content_hash(engine.vault->vault_root, change.path, *stamp,
                                entry ? std::optional<KnownEntry>(*entry) : std::nullopt);
    if (!d) return failed_change(change.path, d.error());
    digest = std::move(*d);
  }

  // Deletions leave before the server digest is read, because sha256 is dereferenced below without
  // a test.
  if (change.is_deletion()) return apply_deletion(engine, change, local, stamp, digest, entry);

  const std::string& server = *change.sha256;
  const SyncVaultKey key = current_vault_key(engine);
  // Without a key the server's digest is that of the file's own bytes, so an equal file only needs
  // its row written. With a key it covers sealed bytes and cannot be compared with the local
  // digest.
  if (!key && stamp && *digest == server) {
    set_record(out, server, std::nullopt, stamp->mtime, stamp->size);
    return out;
  }
  const bool server_differs = !entry || entry->sha256 != server;
  if (server_differs && left_on_server(engine.vault->vault_root, change.path, context)) return out;
  // The server still holds the version last synced and the local file changed since: the edit is
  // the newer one and goes up with the next push. Fetching would put the old version back and
  // leave the user's edit in a conflict copy.
  if (!server_differs && stamp && *digest != known_plain_hash(*entry) && !engine.journal_reread.load()) return out;

  // reconcile_note ranks two versions by their updated values, so it is tried for note files
  // alone, during a reread, when the local file still matches its row. An edited file or a running
  // migration goes to the normal download.
  const bool reconcile = server_differs && entry && stamp && *digest == known_plain_hash(*entry) &&
                         engine.journal_reread.load() && is_note_json_path(change.path) &&
                         !engine.migration_running.load();
  if (reconcile) {
    if (auto reconciled = reconcile_note(engine, change, local, *stamp, *digest, key)) return std::move(*reconciled);
  }
  return fetch_changed_file(engine, change, stamp, digest, entry, context.staging);
}

std::vector<DownloadOutcome> fetch_blob_paths(SyncEngine& engine, const std::vector<std::string>& paths,
                                              bool migrating) {
  // Sized up front: a callback writes its own slot by index, so the vector itself needs no lock.
  std::vector<DownloadOutcome> outcomes(paths.size());
  run_transfers_by_shard(engine, paths.size(), [&](size_t i) { return std::string_view(paths[i]); }, [&](size_t i) {
    const std::string& path = paths[i];
    // Paths reached after a stop keep the default outcome and do not move the progress.
    if (engine.stop.load(std::memory_order_acquire) || !is_syncable_path(path)) return;
    DownloadOutcome& out = outcomes[i];
    std::optional<SyncError> failure;
    bool fetch = true;
    // During a migration the probe is left out, so a file is fetched without first asking whether
    // it is sealed.
    if (!migrating) {
      auto probe = engine.client->probe_file(path);
      if (!probe) {
        failure = probe.error();
      } else if (!probe->found) {
        fetch = false;
      } else if (!probe->sealed) {
        // A plain copy on an encrypted server is not taken; the move to encryption replaces it.
        std::lock_guard lock(engine.counters_mutex);
        engine.counters.plaintext_skipped += 1;
        fetch = false;
      }
    }
    if (!failure && fetch) {
      out = download_file(engine, path, std::nullopt, std::nullopt, std::nullopt);
      if (out.kind == DownloadOutcome::Kind::Failed) failure = out.error;
    }
    if (failure) {
      // A stopping error goes back to the caller as Failed. Any other is written down through
      // stuck_record and its outcome reset, so one refused blob does not end the batch.
      if (is_stopping_sync_error(*failure)) {
        out = DownloadOutcome{DownloadOutcome::Kind::Failed, *failure, {}};
      } else {
        const std::string text = sync_error_text(*failure);
        diagf("[sync]", "{}: {}", path, text);
        {
          std::lock_guard lock(engine.db_mutex);
          (void)stuck_record(engine.db, path, text);
        }
        out = DownloadOutcome{};
      }
    }
    stage_advance(engine, 1);
  });
  return outcomes;
}

std::expected<PulledPage, SyncError> take_remote_changes(SyncEngine& engine, const std::vector<Change>& changes) {
  if (changes.empty()) return PulledPage{};
  auto context = prepare_context(engine, changes);
  if (!context) return std::unexpected(context.error());

  stage_begin(engine, "files", static_cast<int64_t>(changes.size()));
  std::vector<PulledChange> outcomes(changes.size());
  DownloadStaging staging;
  // staging lives in this function and the context is not handed out of it, so the pointer stays
  // valid for the transfers.
  context->staging = &staging;
  auto path_of = [&](size_t i) { return std::string_view(changes[i].path); };
  run_transfers_by_shard(engine, changes.size(), path_of, [&](size_t i) {
    outcomes[i] = apply_pulled_change(engine, changes[i], *context);
    stage_advance(engine, 1);
  });
  // The page's downloads reach the device together, then they are installed side by side.
  if (staging.size() > 0) {
    staging.flush(engine.transfer_pool.get());
    const std::vector<DownloadOutcome> installed = staging.install_all(engine.device_label);
    // Outcomes and changes share one index, while staged holds the position in the installed list;
    // with changes 0 to 2 and only change 2 staged at position 0, outcome 2 is rebuilt from
    // installed entry 0.
    for (size_t i = 0; i < outcomes.size(); ++i)
      if (outcomes[i].staged)
        outcomes[i] = pulled_from_download(engine, changes[i], installed.at(*outcomes[i].staged));
  }
  stage_end(engine);

  std::expected<PageRecord, SyncError> page;
  {
    // The installs are finished by now, so the stamps about to be recorded come from work already
    // done on disk, and the mutex is held only for the transaction.
    std::lock_guard lock(engine.db_mutex);
    page = record_page(engine, outcomes);
  }
  if (!page) return std::unexpected(page.error());
  {
    std::lock_guard lock(engine.rejected_mutex);
    for (const auto& [path, text] : page->refused) engine.rejected[path] = RejectedFile{0, 0, text};
  }

  PulledPage pulled;
  pulled.metadata = page->metadata;
  pulled.stopping = std::move(page->stopping);
  if (!page->reindex.empty()) {
    // This must run before reindex is moved away below. Its error is stored in the page and not
    // returned, so that the recorded notes still get their finishing step.
    if (auto fetched = fetch_missing_attachments(engine, page->reindex); !fetched)
      pulled.attachments_error = fetched.error();
  }
  pulled.reindex = std::move(page->reindex);
  return pulled;
}

std::expected<void, SyncError> finish_pulled_page(SyncEngine& engine, const PulledPage& page) {
  // Finishing comes first because the page's rows are already committed: the notes that did arrive
  // are handled even when an error is reported afterwards. An attachments error is reported ahead
  // of a stopping one.
  if (auto finished = finish_sync_changes(engine, page.reindex, page.metadata); !finished) return finished;
  if (page.attachments_error) return std::unexpected(*page.attachments_error);
  if (page.stopping) return std::unexpected(*page.stopping);
  return {};
}

std::expected<void, SyncError> apply_remote_changes(SyncEngine& engine, const std::vector<Change>& changes) {
  auto page = take_remote_changes(engine, changes);
  if (!page) return std::unexpected(page.error());
  return finish_pulled_page(engine, *page);
}

}  // namespace orvik
