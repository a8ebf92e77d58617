// Keys of locked notes without a password, and the one writer of locked notes.
//
// `lock_note` seals before it takes any lock, writes under the note write lock only around the
// re-read and the write, and takes the index lock on its own, three times, never inside the note
// write lock. Everything after the write is clean-up that ignores its own failures, so a written
// lock is never reported as failed for them; a record of that clean-up, written before the note,
// lets the next vault open finish it after a crash.
#include "notelock/note_lock.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "crypto/note_key.hpp"
#include "notelock/lock_record.hpp"
#include "notelock/note_access.hpp"
#include "notelock/notebook_key.hpp"
#include "notelock/owed_scrub.hpp"
#include "notelock/scrub.hpp"
#include "notelock/unlock_session.hpp"
#include "util/clock.hpp"
#include "util/crash_points.hpp"
#include "util/diag.hpp"
#include "util/json.hpp"
#include "vault/blob_copies.hpp"
#include "vault/blobs.hpp"
#include "vault/session.hpp"
#include "vault/writers.hpp"

namespace orvik {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoteLockChangedText = "the note changed after it was read; try again";
constexpr const char* kOptimiseBatch =
    "PRAGMA secure_delete=ON; INSERT INTO notes_fts(notes_fts) VALUES('optimize'); PRAGMA wal_checkpoint(TRUNCATE);";

Json member_or_null(const Json& value, const char* key) {
  const Json* m = json_member(value, key);
  return m ? *m : Json(nullptr);
}

bool has_lock_object(const Json* note) {
  if (!note) return false;
  const Json* locked = json_member(*note, "locked");
  return locked && locked->is_object();
}

// Whether `incoming` says nothing new against the stored locked note: same sealed content, same
// visible fields apart from the lock and view fields and "updated".
bool same_as_stored_lock(const SecureBytes& key, const Json& incoming, const Json& stored) {
  if (!has_lock_object(&stored)) return false;
  auto content = open_locked_data(key, stored);
  if (!content) return false;
  for (const char* name : {"doc", "resources", "source"}) {
    if (member_or_null(*content, name) != member_or_null(incoming, name)) return false;
  }
  const std::vector<std::string> skipped = {"doc", "resources", "source", "locked", "lockedView", "lockKind", "updated"};
  return note_fields_except(incoming, skipped) == note_fields_except(stored, skipped);
}

// "updated" moves forward and never back: now, or one past a stored value that lies ahead.
int64_t next_updated(const Json* stored) {
  int64_t floor = 1;
  if (stored) {
    const Json* updated = json_member(*stored, "updated");
    if (updated && updated->is_number_integer()) floor = updated->get<int64_t>() + 1;
  }
  return std::max(now_ms(), floor);
}

// Writes the locked note when `note.json` is still what the caller read (or, read without one,
// still absent); otherwise writes nothing.
std::expected<void, std::string> write_if_unchanged(const Path& vault, std::string_view id, const Json* stored,
                                                    const Json& locked) {
  std::lock_guard lock(note_write_lock());
  auto now = read_stored_note(vault, id);
  if (!now) return std::unexpected(now.error());
  const bool unchanged = (*now && stored && **now == *stored) || (!*now && !stored);
  if (!unchanged) return std::unexpected(kNoteLockChangedText);
  if (auto written = write_note(vault, locked); !written) return std::unexpected(written.error());
  return {};
}

// Adds the attachment names of the note's earlier versions to `names` and removes the history.
void wipe_history(const Path& vault, std::string_view id, std::vector<std::string>& names) {
  auto dir = note_dir(vault, id);
  if (!dir) return;
  const Path history = *dir / "history";
  std::error_code ec;
  fs::directory_iterator it(history, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      auto slot = read_json_file(it->path());
      if (!slot) continue;
      for (auto& name : note_blob_refs(*slot)) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
      }
    }
  }
  fs::remove_all(history, ec);
}

void run_ignored(SqliteConnection& conn, std::string_view sql, std::string_view param) {
  auto stmt = conn.cached(sql);
  if (!stmt) return;
  (*stmt)->bind_text(1, param);
  (void)(*stmt)->run();
}

// Drops the note's derived rows and the extracted text of attachments whose files are gone.
// Answers whether some extracted text was deleted.
bool delete_index_traces(VaultSession& vault, std::string_view id, const std::vector<std::string>& plaintext,
                         const std::vector<std::string>& stale) {
  return vault.with_writer([&](SqliteConnection& conn) {
    run_ignored(conn, "DELETE FROM note_vec WHERE note_id = ?", id);
    run_ignored(conn, "DELETE FROM tag_llm WHERE note_id = ?", id);
    bool deleted = false;
    for (const auto* names : {&plaintext, &stale}) {
      for (const auto& name : *names) {
        auto file = blob_file_path(vault.vault_root, name);
        if (!file) continue;
        std::error_code ec;
        if (fs::is_regular_file(*file, ec)) continue;
        auto stmt = conn.cached("DELETE FROM blob_text WHERE sha = ?");
        if (!stmt) continue;
        (*stmt)->bind_text(1, name);
        if ((*stmt)->run() && conn.handle() && sqlite3_changes(conn.handle()) > 0) deleted = true;
      }
    }
    return deleted;
  });
}

// Everything a lock owes once the locked note is written: the history, the copies in the caches
// folder, the plaintext and stale files, on a first lock the kept and conflict copies, the index
// rows, the reindex and the tidy of the full-text index. Answers the reindex's outcome; every
// other failure is ignored.
std::expected<void, std::string> scrub_after_lock(VaultSession& vault, const std::string& id,
                                                  std::vector<std::string> plaintext,
                                                  const std::vector<std::string>& stale,
                                                  const std::vector<std::string>& copies, bool first_lock,
                                                  const NotesChanged& notes_changed) {
  const Path& root = vault.vault_root;
  wipe_history(root, id, plaintext);
  crash_point("lock.history");
  remove_blob_copies(copies);
  remove_blob_copies(plaintext);
  scrub_plaintext_copies(root, plaintext, stale, id);
  crash_point("lock.files");
  if (first_lock) {
    purge_stversions_copies(root, id, plaintext);
    // Copies a sync or a synchronisation tool left beside the note still hold its plaintext.
    seal_note_conflict_copies(root, id);
  }

  const bool optimise = delete_index_traces(vault, id, plaintext, stale);
  std::expected<void, std::string> reindexed;
  if (notes_changed) reindexed = notes_changed(vault, {id});
  if (first_lock || optimise) {
    vault.with_writer([](SqliteConnection& conn) { (void)conn.exec(kOptimiseBatch); });
  }
  return reindexed;
}

}  // namespace

std::optional<SecureBytes> unlock_note_key(const Path& vault, const Json& stored_note) {
  auto id = note_id(stored_note);
  if (!id) return std::nullopt;
  if (auto cached = cached_note_key(vault, *id)) return cached;
  auto kind = lock_kind(stored_note);
  const Json* locked = json_member(stored_note, "locked");
  const Json* entry = locked ? json_member(*locked, "key") : nullptr;
  if (!kind || !entry) return std::nullopt;
  if (*kind == NoteLockKind::Notebook) {
    auto key = unwrap_notebook_note_key(vault, *entry, *id);
    if (key) cache_note_key(vault, *id, *key);
    return key;
  }
  if (*kind != NoteLockKind::Universal) return std::nullopt;
  for (const auto& secret : session_universal_keys(vault)) {
    auto key = crypto::unwrap_note_key(secret, *entry, *id);
    if (!key) continue;
    cache_note_key(vault, *id, *key);
    return std::move(*key);
  }
  return std::nullopt;
}

std::optional<NoteLockKeyEntry> note_lock_key_entry(const Json& note) {
  auto kind = lock_kind(note);
  if (!kind) return std::nullopt;
  const Json* entry = json_member(*json_member(note, "locked"), "key");
  return NoteLockKeyEntry{*kind, entry ? *entry : Json(nullptr)};
}

std::expected<Json, std::string> lock_note(VaultSession& vault, const SecureBytes& key, const NoteLockKeyEntry& entry,
                                           const Json& incoming, const Json* stored, bool bump,
                                           const std::vector<std::string>& plaintext_names,
                                           const std::vector<std::string>& stale_names,
                                           const NotesChanged& notes_changed) {
  const Path& root = vault.vault_root;
  auto id = json_note_id(incoming);
  if (!id) return std::unexpected(id.error());

  if (stored && same_as_stored_lock(key, incoming, *stored)) {
    auto now = read_stored_note(root, *id);
    if (!now) return std::unexpected(now.error());
    if (*now && **now == *stored) return open_locked_note(root, key, *stored);
    return std::unexpected(kNoteLockChangedText);
  }

  auto sealed = encrypt_note(root, key, entry.kind, entry.entry, incoming);
  if (!sealed) return std::unexpected(sealed.error());
  std::vector<std::string> plaintext = std::move(sealed->plaintext_names);
  plaintext.insert(plaintext.end(), plaintext_names.begin(), plaintext_names.end());
  std::vector<std::string> stale = std::move(sealed->stale_names);
  stale.insert(stale.end(), stale_names.begin(), stale_names.end());
  Json& locked = sealed->note;
  if (bump) locked["updated"] = next_updated(stored);
  locked["format"] = "t4vlen-note";
  const bool first_lock = !has_lock_object(stored);
  // Every attachment of the note may have a plaintext copy in the caches folder.
  std::vector<std::string> copies = note_blob_refs(incoming);
  if (stored && !has_lock_object(stored)) {
    for (auto& name : note_blob_refs(*stored)) copies.push_back(std::move(name));
  }

  // Pages freed by the deletions below are overwritten rather than left readable in the file.
  vault.with_writer([](SqliteConnection& conn) { (void)conn.exec("PRAGMA secure_delete=ON;"); });

  // The scrub after the write is owed from the moment the locked note is on disk: the record says
  // so before, so that a run ended in between is finished at the next open.
  std::optional<Path> record;
  if (!vault.index_path.empty()) {
    auto recorded = record_owed_scrub(vault.index_path, *id, plaintext, stale, copies, first_lock);
    if (!recorded) return std::unexpected(recorded.error());
    record = std::move(*recorded);
  }
  crash_point("lock.recorded");

  if (auto written = write_if_unchanged(root, *id, stored, locked); !written) {
    if (record) remove_owed_scrub(*record);
    return std::unexpected(written.error());
  }
  crash_point("lock.written");

  auto reindexed = scrub_after_lock(vault, *id, plaintext, stale, copies, first_lock, notes_changed);
  crash_point("lock.scrubbed");
  if (record) remove_owed_scrub(*record);
  if (!reindexed) return std::unexpected(reindexed.error());
  return open_locked_note(root, key, locked);
}

size_t finish_owed_lock_scrubs(VaultSession& vault, const NotesChanged& notes_changed) {
  if (vault.index_path.empty()) return 0;
  auto owed_scrubs = list_owed_scrubs(vault.index_path);
  if (owed_scrubs.empty()) return 0;
  vault.with_writer([](SqliteConnection& conn) { (void)conn.exec("PRAGMA secure_delete=ON;"); });
  size_t finished = 0;
  for (auto& owed : owed_scrubs) {
    // A note that is not locked now was never written locked by that lock: nothing is owed. A
    // note that cannot be read stays owed.
    auto stored = read_stored_note(vault.vault_root, owed.note_id);
    if (!stored) {
      diag_line("[note-lock] owed scrub of " + owed.note_id + " waits: " + stored.error());
      continue;
    }
    if (*stored && has_lock_object(&**stored)) {
      auto reindexed = scrub_after_lock(vault, owed.note_id, std::move(owed.plaintext), owed.stale, owed.copies,
                                        owed.first_lock, notes_changed);
      if (!reindexed) diag_line("[note-lock] owed scrub of " + owed.note_id + ": " + reindexed.error());
      ++finished;
    }
    remove_owed_scrub(owed.file);
  }
  return finished;
}

}  // namespace orvik
