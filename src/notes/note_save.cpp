/*
 * Decides where a note record goes when it is saved, and brings the index in line afterwards.
 * save_note tries its routes in a fixed order: encrypted notebooks, records still carrying
 * ciphertext, the plaintext of a stored locked note, notebooks with a lock record, and last the
 * plain writer, so a later route relies on the earlier ones having declined. The writes made
 * directly here happen under the note write lock, which is released before on_notes_changed
 * reindexes and then seals. save_note_over handles plain notes alone and answers nothing where
 * another route would apply.
 */
#include "notes/note_save.hpp"

#include <algorithm>
#include <limits>

#include "index/reindex.hpp"
#include "notelock/note_lock.hpp"
#include "notelock/notebook_lock.hpp"
#include "notelock/notebook_seal.hpp"
#include "notelock/secure_notebooks.hpp"
#include "util/clock.hpp"
#include "vault/note_record.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

constexpr const char* kStaleText = "the note changed after it was read; try again";
constexpr const char* kNoteSaveEncryptedText = "this note is encrypted; enter the password to open it";

// Adding one to the largest int64_t would be signed overflow, which is undefined behaviour, so
// that value stays as it is; 41 gives 42.
int64_t saturating_next(int64_t n) { return n == std::numeric_limits<int64_t>::max() ? n : n + 1; }

// True when both records hold an equal `locked` member or when neither has one. save_locked_record
// treats a difference as a stale read, because this path changes plain keys only and must not
// replace one ciphertext with another.
bool same_locked_payload(const Json& note, const Json& stored) {
  static const Json::json_pointer data_ptr("/locked/data");
  const bool in_note = note.contains(data_ptr);
  const bool in_stored = stored.contains(data_ptr);
  if (in_note != in_stored) return false;
  if (in_note && note.at(data_ptr) != stored.at(data_ptr)) return false;
  const Json* a = json_member(note, "locked");
  const Json* b = json_member(stored, "locked");
  if (!a || !b) return a == b;
  return *a == *b;
}

// Where json_without_updated gives nothing for either record, the two count as different and the
// save goes on to a write.
bool equal_except_updated(const Json& a, const Json& b) {
  auto x = json_without_updated(a);
  auto y = json_without_updated(b);
  return x && y && *x == *y;
}

// A record that still carries its encrypted payload: only its plain keys may have changed, and
// only over the very version it was read from.
std::expected<Json, std::string> save_locked_record(VaultSession& vault, Json note,
                                                    const std::expected<std::optional<Json>, std::string>& first) {
  const Path& root = vault.vault_root;
  // `first` is the snapshot taken before the write lock: a read error, nothing when there was no
  // stored record, or the record itself. It is compared with the file again below.
  if (!first) return std::unexpected(first.error());
  auto id = json_note_id(note);
  if (!id) return std::unexpected(id.error());
  const std::optional<Json>& stored = *first;

  if (stored) {
    if (!same_locked_payload(note, *stored)) return std::unexpected(kStaleText);
    // Nothing but the time differs, so the file is left alone and its `updated` does not move. The
    // second read makes sure that the record answered is still the one on disk.
    if (equal_except_updated(note, *stored)) {
      auto again = read_stored_note(root, *id);
      if (!again) return std::unexpected(again.error());
      if (!*again || **again != *stored) return std::unexpected(kStaleText);
      return *stored;
    }
  }

  // The new time must be later than the stored one even when the clock has gone back: with 5000
  // stored and a clock at 4000 the note gets 5001, with a clock at 9000 it gets 9000. A missing or
  // non-integer stamp leaves the lower bound at 1.
  int64_t next = 1;
  if (stored) {
    const Json* stamp = json_member(*stored, "updated");
    if (auto updated = stamp ? json_int64(*stamp) : std::nullopt) next = saturating_next(*updated);
  }
  note["updated"] = std::max(next, now_ms());

  {
    // The comparison and the write share one hold of the lock, so no other writer that takes it
    // can slip in between. A note that was absent in the snapshot must still be absent now.
    std::lock_guard lock(note_write_lock());
    auto again = read_stored_note(root, *id);
    if (!again) return std::unexpected(again.error());
    const bool unchanged = (!stored && !*again) || (stored && *again && **again == *stored);
    if (!unchanged) return std::unexpected(kStaleText);
    if (auto written = write_note(root, note); !written) return std::unexpected(written.error());
  }

  // The file is already written here, so an error from this call means that the index pass failed,
  // not that the save was undone.
  if (auto changed = on_notes_changed(vault, {*id}); !changed) return std::unexpected(changed.error());
  return note;
}

// The reindex that the note lock runs after it wrote a locked note.
std::expected<void, std::string> reindex_changed_notes(VaultSession& vault, const std::vector<std::string>& ids) {
  return on_notes_changed(vault, ids);
}

}  // namespace

std::expected<void, std::string> on_notes_changed(VaultSession& vault, const std::vector<std::string>& ids,
                                                  const std::vector<const Json*>& records) {
  // Sealing runs only after this reindex has succeeded.
  if (auto r = reindex_session_notes(vault, ids, records); !r) return std::unexpected(r.error());
  // A note the pass changes is reindexed only: the pass has brought it in line already.
  auto reindex = [](VaultSession& session, const std::vector<std::string>& changed) {
    return reindex_session_notes(session, changed, {});
  };
  // The callback leads to the plain reindex and not back to on_notes_changed, which would start
  // another sealing pass from inside this one.
  seal_locked_notebook_notes(vault, ids, reindex, records);
  return {};
}

std::expected<Json, std::string> save_note(VaultSession& vault, Json note) {
  const Path& root = vault.vault_root;
  auto id = json_note_id(note);

  // Notes of an open encrypted notebook go back into it.
  if (id) {
    // The lookup by id comes before the record's own `notebook` member is considered, so a note
    // already held by an encrypted notebook is saved there whatever notebook the record names.
    if (auto notebook = secure_note_lookup(root, *id)) return save_secure_note(root, *notebook, note);
  }

  if (note.is_object()) {
    if (auto notebook = secure_notebook_of(root, note)) {
      // A plain note never moves into an encrypted notebook through a save.
      if (id && is_record_id(*id)) {
        auto dir = note_dir(root, *id);
        // An existing plain note.json under this id means the save would be a move into the
        // notebook, which is refused. Without such a file the record goes on to save_secure_note.
        if (dir && is_regular_note_file(*dir / "note.json")) {
          return std::unexpected("note not found in the encrypted notebook " + *notebook);
        }
      }
      return save_secure_note(root, *notebook, note);
    }
    // Neither lookup found an encrypted notebook although the record says it came from one. Going
    // on would let its plaintext reach the plain writer.
    if (const Json* kind = json_member(note, "lockKind"); kind && *kind == "secure") {
      return std::unexpected("the encrypted notebook of this note was deleted; the note was not saved");
    }
  }

  // Read and parsed once: the same record serves the checks below and, when the file is still
  // the same under the write lock, the writer.
  std::expected<std::optional<StoredNote>, std::string> seen = std::optional<StoredNote>();
  if (id) seen = read_stored_note_bytes(root, *id);
  // Points into `seen`, so `seen` must stay alive and unassigned while this pointer is in use.
  const Json* stored_record = seen && *seen ? &(*seen)->record : nullptr;

  const Json* locked = json_member(note, "locked");
  const Json* locked_view = json_member(note, "lockedView");
  // Only the JSON value true marks a view; the number 1 or the text "true" does not.
  const bool is_view = locked_view && *locked_view == true;
  // A `locked` object without the view mark is taken as the encrypted record itself and needs no
  // key. A view carries readable content and goes on to the stored lock below.
  if (locked && locked->is_object() && !is_view) {
    std::expected<std::optional<Json>, std::string> stored = std::optional<Json>();
    // A failed read is handed on as an error, so that save_locked_record refuses instead of taking
    // the note for a new one.
    if (!seen) stored = std::unexpected(seen.error());
    else if (stored_record) stored = std::optional<Json>(*stored_record);
    return save_locked_record(vault, std::move(note), stored);
  }

  // The plaintext of a locked note goes back under its lock, never over it in the clear.
  if (stored_record) {
    const Json* stored_lock = json_member(*stored_record, "locked");
    if (stored_lock && stored_lock->is_object()) {
      // A missing key stops the save here; the stored ciphertext stays as it was and the caller
      // gets the fixed password text, not the key lookup's own error.
      auto key = unlock_note_key(root, *stored_record);
      if (!key) return std::unexpected(kNoteSaveEncryptedText);
      auto entry = note_lock_key_entry(*stored_record);
      if (!entry) return std::unexpected(kNoteSaveEncryptedText);
      // Returned directly, with no on_notes_changed call here: the reindex is handed to lock_note
      // as a callback.
      return lock_note(vault, *key, *entry, note, stored_record, true, {}, {}, reindex_changed_notes);
    }
  }
  // Reached when a record marked as a view has no stored lock to go back under. Writing it as a
  // plain note would put its content on disk in the clear.
  if (is_view) return std::unexpected(kNoteSaveEncryptedText);

  const std::string* notebook_text = json_string_member(note, "notebook");
  const std::string notebook_id = notebook_text ? *notebook_text : std::string();
  NotebookLockState lock_state = load_notebook_record(root, notebook_id);
  if (lock_state.lock) {
    if (!id) return std::unexpected(id.error());
    if (!seen) return std::unexpected(seen.error());
    const std::string* stored_nb = stored_record ? json_string_member(*stored_record, "notebook") : nullptr;
    // A note with no stored record fails this test too, so only notes already stored in this
    // notebook can be saved into it.
    if (!stored_nb || *stored_nb != notebook_id) {
      return std::unexpected("notes cannot be moved into a notebook encrypted by an earlier version");
    }
    auto fresh = new_notebook_note_key(root, *id, notebook_id);
    if (!fresh) return std::unexpected(fresh.error());
    return lock_note(vault, fresh->key, fresh->entry, note, stored_record, true, {}, {}, reindex_changed_notes);
  }

  std::expected<Json, std::string> saved;
  {
    std::lock_guard lock(note_write_lock());
    // Null says that the earlier read failed; a pointer to an empty optional says that it
    // succeeded and found no note. The writer is given the two cases apart.
    std::optional<StoredNote>* before = seen ? &*seen : nullptr;
    saved = store_note_seen(root, std::move(note), before);
  }
  if (!saved) return saved;
  // The id is taken from the saved record, since the one passed in may have had none and has been
  // moved from.
  auto saved_id = json_note_id(*saved);
  if (!saved_id) return std::unexpected(saved_id.error());
  // Indexed from the record just written, not read back from its file.
  if (auto changed = on_notes_changed(vault, {*saved_id}, {&*saved}); !changed) return std::unexpected(changed.error());
  return saved;
}

std::expected<std::optional<Json>, std::string> save_note_over(VaultSession& vault, Json note, int64_t read_updated) {
  const Path& root = vault.vault_root;
  auto id = json_note_id(note);
  if (!id) return std::unexpected(id.error());
  // Each route that save_note would send elsewhere answers nothing here, before the lock is taken.
  if (!note.is_object() || secure_note_lookup(root, *id) || secure_notebook_of(root, note)) return std::nullopt;
  const std::string* notebook_text = json_string_member(note, "notebook");
  if (load_notebook_record(root, notebook_text ? *notebook_text : std::string()).lock) return std::nullopt;

  std::expected<Json, std::string> saved;
  {
    std::lock_guard lock(note_write_lock());
    // Read under the same lock that covers the write, so the version compared is the version
    // replaced.
    auto seen = read_stored_note_bytes(root, *id);
    if (!seen) return std::unexpected(seen.error());
    if (!*seen) return std::nullopt;
    const Json& stored = (*seen)->record;
    const Json* locked = json_member(stored, "locked");
    if (locked && locked->is_object()) return std::nullopt;
    const Json* stamp = json_member(stored, "updated");
    auto updated = stamp ? json_int64(*stamp) : std::nullopt;
    // A missing or non-integer `updated` gives an empty optional, which equals no number. With
    // `read_updated` 1000, a stored 1000 is overwritten, while 1001 or no stamp leaves the file
    // alone.
    if (updated != read_updated) return std::nullopt;
    saved = store_note_seen(root, std::move(note), &*seen);
  }
  if (!saved) return std::unexpected(saved.error());
  if (auto changed = on_notes_changed(vault, {*id}, {&*saved}); !changed) return std::unexpected(changed.error());
  return std::optional<Json>(std::move(*saved));
}

}  // namespace orvik
