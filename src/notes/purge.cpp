/*
 * Deletes trashed notes for good and reports what was removed. For a plain note, purge_note_folder
 * checks the trash mark, collects attachment names, records them in the purge journal and only
 * then removes the folder; a PurgeBatch carries the results to run_blob_purge, which gives the
 * counters. Notes of encrypted notebooks go to purge_secure_note instead. Emptying the trash has
 * its own loop, which takes its ids from the refreshed index and tests each record on disk again.
 * With a sync engine given, absent notes are downloaded first.
 */
#include "notes/purge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "index/catch_up.hpp"
#include "index/rebuild.hpp"
#include "notelock/secure_notebooks.hpp"
#include "secure/purge.hpp"
#include "sync/download.hpp"
#include "util/diag.hpp"
#include "util/fs.hpp"
#include "vault/blobs.hpp"
#include "vault/folder_checks.hpp"
#include "vault/journal.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"
#include "notes/note_save.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// Atomic so that a test can set it from another thread than the one that purges. At Never the
// purge runs through.
std::atomic<PurgeStop> g_stop{PurgeStop::Never};

// The trash mark: `deletedAt` as a JSON number on an object record.
bool in_trash(const Json& record) {
  if (!record.is_object()) return false;
  auto it = record.find("deletedAt");
  // A `deletedAt` of null, which a restore leaves behind, is not a number and so does not count as
  // trashed.
  return it != record.end() && it->is_number();
}

bool regular_blob_exists(const Path& vault, std::string_view name) {
  auto path = blob_file_path(vault, name);
  // A name with no valid blob path and a file whose status cannot be read both count as absent.
  if (!path) return false;
  std::error_code ec;
  return fs::is_regular_file(*path, ec);
}

// Every 64-hex word in the files of the note folder. The folder itself is not followed when it is
// a link: what lies behind it is not this vault's.
std::expected<std::set<std::string>, std::string> scan_note_folder(const Path& folder) {
  std::set<std::string> names;
  struct stat st{};
  // lstat looks at the link itself; stat would report the folder behind it. A folder that is
  // already gone simply holds no names.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return names;
    return std::unexpected(folder.string() + ": " + io_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return names;
  auto walked = walk_note_files(folder, [&](const Path& file) -> std::expected<void, std::string> {
    struct stat fst{};
    // Only regular files are read: links inside the folder are not followed, and a pipe must not
    // hang the deletion.
    if (::lstat(file.c_str(), &fst) != 0) {
      // A file that vanished between the listing and this call is skipped; other errors stop the
      // scan.
      if (errno == ENOENT) return {};
      return std::unexpected(file.string() + ": " + io_error_text(errno));
    }
    if (!S_ISREG(fst.st_mode)) return {};
    auto bytes = read_file_bytes(file);
    // One unreadable file fails the whole scan, because a partial set of names would look complete
    // to the caller.
    if (!bytes) return std::unexpected(file.string() + ": " + bytes.error());
    scan_sha256_refs(*bytes, names);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return names;
}

// Adds `items` to the sorted list; answers whether it grew.
bool add_sorted(std::vector<std::string>& list, const std::vector<std::string>& items) {
  // The set sorts and removes duplicates: [a, c] with [b, c] becomes [a, b, c] and answers true,
  // while adding [a] changes nothing and answers false.
  std::set<std::string> merged(list.begin(), list.end());
  const size_t before = merged.size();
  merged.insert(items.begin(), items.end());
  if (merged.size() == before) return false;
  list.assign(merged.begin(), merged.end());
  return true;
}

// Records the note and its attachment names in the journal before anything is removed. The caller
// holds the note write lock.
std::expected<void, std::string> journal_deletion(VaultSession& session, std::string_view id,
                                                  const std::vector<std::string>& candidates,
                                                  const std::vector<std::string>& held) {
  // Taken inside the note write lock, which the caller holds; code that needs both must keep that
  // order. It covers the read, the merge and the save, so that entries of another deletion are not
  // lost.
  std::lock_guard lock(purge_journal_lock());
  const Path path = purge_journal_path(session.index_path);
  Pending pending = parse_purge_journal(path);
  const bool had_index = pending.index;
  bool grew = add_sorted(pending.notes, {std::string(id)});
  // The call stands before `|| grew` on purpose: the other way round, a true `grew` would skip it
  // and the names would not be added.
  grew = add_sorted(pending.blobs, candidates) || grew;
  grew = add_sorted(pending.held, held) || grew;
  pending.index = true;
  std::error_code ec;
  // When the journal on disk already holds all of this, as after a repeated attempt, it is not
  // written again.
  if (had_index && !grew && fs::exists(path, ec)) return {};
  return save_purge_journal(path, pending);
}

// Ids of the notes the index lists as trashed, on the read connection under its lock.
std::expected<std::vector<std::string>, std::string> trashed_note_ids(VaultSession& session) {
  std::vector<std::string> ids;
  return session.with_reader([&](SqliteConnection& reader) -> std::expected<std::vector<std::string>, std::string> {
    auto stmt = reader.prepare("SELECT id FROM notes WHERE deleted_at IS NOT NULL");
    if (!stmt) return std::unexpected(sql_error_text("trashed notes", stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sql_error_text("trashed notes", row.error()));
      if (!*row) break;
      // A row whose id gives no text is left out.
      if (auto id = stmt->column_text(0)) ids.push_back(std::move(*id));
    }
    return ids;
  });
}

}  // namespace

void set_purge_stop_for_testing(PurgeStop stop) { g_stop.store(stop); }

std::expected<void, std::string> remove_note_folder(const Path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    // Already gone counts as removed, so a deletion that was cut short can be run again.
    if (errno == ENOENT) return {};
    return std::unexpected(io_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    // A link or plain file in the folder's place is unlinked itself; what a link points to stays.
    if (::unlink(folder.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error_text(errno));
    return {};
  }
  // remove_all does not follow the links it meets inside the folder.
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  return {};
}

std::expected<void, std::string> purge_note_folder(VaultSession& session, std::string_view id, PurgeBatch& batch) {
  const Path& vault = session.vault_root;
  // A note folder that is a link is removed as a link, never followed: the unchecked path serves.
  auto folder = note_dir_path(vault, id);
  if (!folder) return std::unexpected(folder.error());
  // Checked before the lock and before anything is read, since the same path is later given to a
  // recursive removal.
  if (!path_is_within(*folder, vault)) return std::unexpected("note folder is outside the vault: " + folder->string());

  // Held to the end of the function, so the note cannot be restored or edited by another holder of
  // this lock between the trash check and the removal.
  std::lock_guard write_lock(note_write_lock());
  auto record = read_json_file(*folder / "note.json");
  if (!record) return std::unexpected(fmt::format("note {} not found: {}", id, record.error()));
  if (!in_trash(*record)) {
    return std::unexpected(
        fmt::format("note {} is not in the trash: only notes in the trash can be deleted permanently", id));
  }

  // `candidates` are names from a complete scan; `held` are names known only from the record after
  // a failed scan. They stay apart in the journal and in the batch.
  std::vector<std::string> candidates;
  std::vector<std::string> held;
  auto scan = scan_note_folder(*folder);
  if (scan) {
    for (const auto& name : *scan) {
      // A 64-hex word in a note need not be an attachment, so only names with a blob file in this
      // vault are kept.
      if (regular_blob_exists(vault, name)) candidates.push_back(name);
    }
  } else {
    // With the scan failed, the resource list of note.json is the one source of names left, and
    // other files in the folder may mention more.
    for (const auto& sha : note_resource_shas(*record)) {
      if (regular_blob_exists(vault, sha)) held.push_back(sha);
    }
  }

  // Must come before the removal: once the folder is gone, the attachment names can no longer be
  // read from it. If the journal cannot be saved, the note stays.
  if (auto r = journal_deletion(session, id, candidates, held); !r) return std::unexpected(r.error());
  // Leaves the state of a crash at this point: the journal is written and the folder is still
  // there.
  if (g_stop.load() == PurgeStop::AfterJournal) return std::unexpected(std::string("stopped after the journal"));

  if (auto r = remove_note_folder(*folder); !r) {
    // Sync must look at a folder whose state is now unknown.
    journal_changed_path(*folder);
    return std::unexpected("deleting " + folder->string() + ": " + r.error());
  }
  journal_changed_path(*folder);
  // Reached only after the folder is gone, so the batch lists completed deletions alone.
  batch.ids.emplace_back(id);
  if (!scan) {
    batch.held.insert(batch.held.end(), held.begin(), held.end());
    // The batch keeps the first scan error; later ones do not replace it.
    if (!batch.scan_error) batch.scan_error = scan.error();
  } else {
    batch.blobs.insert(candidates.begin(), candidates.end());
  }
  return {};
}

std::expected<OrderedJson, std::string> purge_note(VaultSession& session, std::string_view id) {
  if (auto notebook = secure_note_lookup(session.vault_root, id)) {
    // Notes of encrypted notebooks are deleted inside their notebook's folder.
    auto purged = purge_secure_note(session.vault_root, *notebook, id);
    if (!purged) return std::unexpected(purged.error());
    return OrderedJson(*purged);
  }
  PurgeBatch batch;
  if (auto r = purge_note_folder(session, id, batch); !r) return std::unexpected(r.error());
  OrderedJson out;
  out["purged"] = true;
  // Runs after purge_note_folder has returned and so released the note write lock.
  const OrderedJson counters = purge_counters_json(run_blob_purge(session, batch));
  for (const auto& [key, value] : counters.items()) out[key] = value;
  return out;
}

// A purge reads note.json for the trash mark and the attachment names, so a note that is not on
// this device has to be fetched first. Without an id, the notes the index lists as trashed are
// taken; if that query fails, nothing is downloaded.
void download_before_purge(SyncEngine& engine, VaultSession& session, std::optional<std::string_view> id) {
  std::vector<std::string> ids;
  if (id) {
    ids.emplace_back(*id);
  } else if (auto listed = trashed_note_ids(session)) {
    ids = std::move(*listed);
  }
  for (const auto& note : ids) {
    auto folder = note_dir(session.vault_root, note);
    if (!folder) continue;
    std::error_code ec;
    // The note is here already and needs no download.
    if (fs::is_regular_file(*folder / "note.json", ec)) continue;
    // A failed download is only logged. The purge goes on and reports this note itself when its
    // record cannot be read.
    if (auto r = sync_download_note(engine, note); !r) {
      diag_line(fmt::format("[trash] {}: не докачана перед удалением: {}", note, r.error()));
    }
  }
}

std::expected<OrderedJson, std::string> note_purge_body(SyncEngine* engine, VaultSession& session,
                                                       std::string_view id) {
  if (engine) download_before_purge(*engine, session, id);
  return purge_note(session, id);
}

OrderedJson notes_purge_body(SyncEngine* engine, VaultSession& session, const std::vector<std::string>& ids) {
  if (engine) {
    for (const auto& id : ids) download_before_purge(*engine, session, id);
  }
  // One batch gathers all plain notes of the request, so the blob pass runs once at the end and
  // not once for each note.
  PurgeBatch batch;
  std::vector<std::string> purged;
  OrderedJson errors = OrderedJson::array();
  for (const auto& id : ids) {
    std::expected<void, std::string> done;
    if (secure_note_lookup(session.vault_root, id)) {
      // Goes through the secure branch of purge_note and adds nothing to `batch`.
      auto r = purge_note(session, id);
      if (!r) done = std::unexpected(r.error());
    } else {
      done = purge_note_folder(session, id, batch);
    }
    if (done) {
      purged.push_back(id);
    } else {
      // A failed note is reported with its id and does not stop the ones after it.
      OrderedJson entry;
      entry["id"] = id;
      entry["error"] = done.error();
      errors.push_back(std::move(entry));
    }
  }

  OrderedJson out;
  std::error_code ec;
  // A journal left by an earlier, unfinished deletion is enough to run the blob pass, even when no
  // note was removed this time.
  if (!batch.ids.empty() || fs::is_regular_file(purge_journal_path(session.index_path), ec)) {
    out = purge_counters_json(run_blob_purge(session, batch));
  } else {
    // Default counters keep the answer's shape the same when there was nothing to do.
    out = purge_counters_json(PurgeResult{});
  }
  // Here `purged` is the list of ids, whereas trash_empty_body answers their count under the same
  // key.
  out["purged"] = purged;
  out["errors"] = std::move(errors);
  out["sent"] = 0;
  return out;
}

std::expected<OrderedJson, std::string> trash_empty_body(SyncEngine* engine, VaultSession& session) {
  const Path& vault = session.vault_root;
  // Comes before the index is refreshed, so that records which arrive now are taken into account
  // when the trash is listed.
  if (engine) download_before_purge(*engine, session, std::nullopt);

  // The index catches up first (a pending fill or rebuild included), so that the trash it lists
  // is the trash on disk.
  if (auto caught_up = rebuild_index(session, /*full=*/false, ProgressSink()); !caught_up)
    return std::unexpected(caught_up.error());

  auto ids = trashed_note_ids(session);
  if (!ids) return std::unexpected("trash_empty: " + ids.error());

  std::vector<std::string> purged;
  std::vector<std::string> errors;
  for (const auto& id : *ids) {
    auto folder = note_dir_path(vault, id);
    if (!folder) {
      errors.push_back(id + ": " + folder.error());
      continue;
    }
    if (!path_is_within(*folder, vault)) {
      errors.push_back(id + ": outside the vault " + folder->string());
      continue;
    }
    // Taken anew for each note and released at the end of each round, so other writers can get in
    // between two deletions.
    std::lock_guard write_lock(note_write_lock());
    auto record = read_note_json(vault, id);
    if (!record) {
      errors.push_back(id + ": " + record.error());
      continue;
    }
    // The list was made before this lock was taken, and the note may have been restored since. The
    // record on disk decides, not the index.
    if (!in_trash(*record)) {
      errors.push_back(id + ": no longer in the trash");
      continue;
    }
    auto removed = remove_note_folder(*folder);
    // Noted for sync whether or not the removal succeeded, as a failed one may have deleted part
    // of the folder.
    journal_changed_path(*folder);
    if (!removed) {
      errors.push_back(id + ": " + "deleting " + folder->string() + ": " + removed.error());
      continue;
    }
    purged.push_back(id);
  }

  // Called once, after the loop, when no note write lock is held any more. An error here hides the
  // counts, although the folders are already gone.
  if (auto r = on_notes_changed(session, purged); !r) return std::unexpected(r.error());
  OrderedJson out;
  out["purged"] = purged.size();
  out["errors"] = errors;
  out["sent"] = 0;
  out["skipped"] = 0;
  return out;
}

}  // namespace orvik
