// Resolving a conflict copy.
#include "merge/resolve.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "index/reindex.hpp"
#include "merge/conflict_copies.hpp"
#include "merge/locked_side.hpp"
#include "notelock/lock_record.hpp"
#include "notelock/note_lock.hpp"
#include "notelock/scrub.hpp"
#include "notelock/unlock_session.hpp"
#include "notes/note_save.hpp"
#include "util/clock.hpp"
#include "util/sqlite.hpp"
#include "vault/blobs.hpp"
#include "vault/journal.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// What a plain take copies from the copy into the note, in this order; a member the copy lacks is
// removed from the note. Every other member stays as the note has it.
constexpr const char* kTakenFields[] = {"title", "doc",      "resources", "tags",  "source",
                                        "evernote", "notebook", "deletedAt", "format"};

// The function-local static is built on first use, and the returned reference lets the setter
// replace the hook that resolve_conflict runs.
std::function<void()>& after_first_read() {
  static std::function<void()> hook;
  return hook;
}

constexpr const char* kEncryptedText = "this note is encrypted; enter the password to open it";

// A locked conflict whose note changed since the command first read it: nothing is written.
std::unexpected<std::string> changed_meanwhile() {
  return std::unexpected(std::string("This note changed meanwhile. Nothing was changed, try again."));
}

// Only an object under "locked" counts; null or any other value leaves the record plain.
bool resolve_is_locked(const Json& record) {
  const Json* locked = json_member(record, "locked");
  return locked && locked->is_object();
}

// Whether the note still reads as it did at first.
bool unchanged(const Path& vault, std::string_view id, const Json& first) {
  // A failed re-read also counts as a change, so the caller refuses instead of writing over a note
  // it could not compare.
  auto again = read_note_json(vault, id);
  return again && json_equal_strict(*again, first);
}

// A copy that is already absent sets no error and counts as removed. The journal hears of the path
// only after the removal went through.
std::expected<void, std::string> remove_copy(const Path& copy) {
  std::error_code ec;
  fs::remove(copy, ec);
  if (ec) return std::unexpected("remove " + copy.string() + ": " + ec.message());
  journal_changed_path(copy);
  return {};
}

// Keeps the order of `names`: {a, b, c} without {b} gives {a, c}.
std::vector<std::string> without(const std::vector<std::string>& names, const std::vector<std::string>& used) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (std::find(used.begin(), used.end(), name) == used.end()) out.push_back(name);
  }
  return out;
}

Json locked_answer(int64_t damaged, std::string_view id) {
  return Json{{"damaged", damaged}, {"noteId", std::string(id)}};
}

// Keeping the note goes straight to retiring the copy. Taking the copy saves the note first, so a
// failed save returns with the copy still in place for another attempt.
std::expected<Json, std::string> resolve_plain(VaultSession& vault, const ConflictCopy& entry, const std::string& id,
                                               const Json& copy, bool take) {
  const Path& root = vault.vault_root;
  if (take) {
    // The note is read again here, so the members that are not taken come from the version now on
    // disk and not from the caller's earlier read.
    auto note = read_note_json(root, id);
    if (!note) return std::unexpected(note.error());
    if (!note->is_object()) return std::unexpected("note must be an object");
    for (const char* field : kTakenFields) {
      if (const Json* value = json_member(copy, field)) {
        (*note)[field] = *value;
      } else {
        note->erase(field);
      }
    }
    auto saved = save_note(vault, std::move(*note));
    if (!saved) return std::unexpected(saved.error());
  }
  auto retired = retire_conflict_copy(root, id, entry.file);
  if (!retired) return std::unexpected(retired.error());
  return Json{{"noteId", id}};
}

// The locked copy becomes the note: written without a plaintext history, the plaintext the note
// left (when it was plain) scrubbed.
std::expected<Json, std::string> take_locked_copy(VaultSession& vault, const ConflictCopy& entry, const std::string& id,
                                                  const Json& copy, const Json& note, int64_t damaged) {
  const Path& root = vault.vault_root;
  Json record = copy;
  record["id"] = id;
  // Makes the written record newer than the note it replaces even when the clock is behind: with
  // the note at 2000 and the clock at 1500 it gets 2001, with the clock at 3000 it gets 3000. The
  // largest int64 is left out because adding one would overflow.
  int64_t after = 1;
  if (const Json* updated = json_member(note, "updated")) {
    if (auto value = json_int64(*updated); value && *value < std::numeric_limits<int64_t>::max()) after = *value + 1;
  }
  record["updated"] = std::max(now_ms(), after);
  // Only success matters here: a note without a usable id stops the take before the lock and the
  // write.
  auto note_id_text = json_note_id(note);
  if (!note_id_text) return std::unexpected(note_id_text.error());
  {
    // The comparison and the write share one hold of the lock, so no writer that takes it can save
    // in between. The block ends the hold before the cleanup and the index update.
    std::lock_guard lock(note_write_lock());
    if (!unchanged(root, id, note)) return changed_meanwhile();
    auto wrote = write_note(root, record);
    if (!wrote) return std::unexpected(wrote.error());
  }
  // The session may still hold the replaced version's key under this id; the note now has the
  // copy's key, which the next reader unwraps from its entry or opens with the password.
  forget_note_key(root, id);

  // Comes after the write, so a failed write leaves the copy as it was.
  auto removed = remove_copy(entry.file);
  if (!removed) return std::unexpected(removed.error());
  if (auto dir = note_dir(root, id)) {
    std::error_code ec;
    fs::remove_all(*dir / "history", ec);  // its slots may hold plaintext
  }

  // Asked of the note as first read, because the file on disk already holds the copy's version.
  const bool was_locked = resolve_is_locked(note);
  const std::vector<std::string> old_names = note_blob_refs(note);
  std::vector<std::string> plaintext;
  std::vector<std::string> sealed;
  // A locked note's old files are dropped only if the new record does not use them and
  // unreferenced_blob_names lets them through: old {a, b} with b still used passes on {a}. For a
  // plain note all old names go to the plaintext scrub, including those the new record uses.
  if (was_locked) {
    sealed = unreferenced_blob_names(root, without(old_names, note_blob_refs(record)));
  } else {
    plaintext = old_names;
  }
  scrub_plaintext_copies(root, plaintext, sealed, id);
  if (!was_locked) purge_stversions_copies(root, id, plaintext);

  auto indexed = on_notes_changed(vault, {id});
  if (!indexed) return std::unexpected(indexed.error());

  if (!was_locked) {
    // This session keeps no note-vector cache; the rows derived from the plaintext go.
    vault.with_writer([&](SqliteConnection& conn) {
      // Both statements take the note id as their one parameter; one that cannot be prepared is
      // skipped, and the other still runs.
      for (const char* sql : {"DELETE FROM note_vec WHERE note_id = ?", "DELETE FROM tag_llm WHERE note_id = ?"}) {
        auto stmt = conn.cached(sql);
        if (!stmt) continue;
        (*stmt)->bind_text(1, id);
        (void)(*stmt)->run();
      }
    });
    index_optimize(vault);
  }
  return locked_answer(damaged, id);
}

// The plain copy becomes the note, locked with the note's key in place of the note.
std::expected<Json, std::string> take_plain_copy(VaultSession& vault, const ConflictCopy& entry, const std::string& id,
                                                 const Json& copy, const Json& note, int64_t damaged) {
  // The key and its lock entry both come from the current note and must be at hand before anything
  // is written. The copy is removed only after lock_note succeeded, so a failure until then leaves
  // it in place.
  const Path& root = vault.vault_root;
  auto key = unlock_note_key(root, note);
  auto lock_entry = note_lock_key_entry(note);
  if (!key || !lock_entry) return std::unexpected(kEncryptedText);
  Json record = copy;
  record["id"] = id;
  // The copy may still carry a "locked" member that is no object, which resolve_is_locked lets
  // pass as plain.
  record.erase("locked");
  // lock_note receives the index update as a callback, which is why this path, unlike
  // take_locked_copy, does not call on_notes_changed itself.
  const NotesChanged reindex = [](VaultSession& v, const std::vector<std::string>& ids) {
    return on_notes_changed(v, ids);
  };
  auto locked = lock_note(vault, *key, *lock_entry, record, &note, false, {}, {}, reindex);
  if (!locked) return std::unexpected(locked.error());

  auto removed = remove_copy(entry.file);
  if (!removed) return std::unexpected(removed.error());
  // The names come from the plain record, so the scrub covers the files the copy brought along; no
  // sealed names are passed.
  const std::vector<std::string> names = note_blob_refs(record);
  scrub_plaintext_copies(root, names, {}, id);
  purge_stversions_copies(root, id, names);
  return locked_answer(damaged, id);
}

// Both directions first hand the losing version to locked_conflict_side, as the first of the two
// records, and go on only if that succeeded. The losing text is therefore kept before the copy is
// discarded or the note replaced.
std::expected<Json, std::string> resolve_locked(VaultSession& vault, const ConflictCopy& entry, const std::string& id,
                                                const Json& copy, const Json& note, bool take,
                                                const SecureBytes* password, bool allow_lost) {
  const Path& root = vault.vault_root;
  // Refuses before a Trash copy is made. take_locked_copy compares once more under the lock, since
  // a save may land while the losing side is being stored.
  if (!unchanged(root, id, note)) return changed_meanwhile();
  if (!take) {
    auto damaged = locked_conflict_side(vault, id, copy, note, password, allow_lost);
    if (!damaged) return std::unexpected(damaged.error());
    auto discarded = discard_conflict_copy(root, id, entry.file, copy, note);
    if (!discarded) return std::unexpected(discarded.error());
    return locked_answer(*damaged, id);
  }
  auto damaged = locked_conflict_side(vault, id, note, copy, password, allow_lost);
  if (!damaged) return std::unexpected(damaged.error());
  // At least one side is locked here, so a plain copy means the note is the locked one and
  // take_plain_copy can get its key from it.
  if (resolve_is_locked(copy)) return take_locked_copy(vault, entry, id, copy, note, *damaged);
  return take_plain_copy(vault, entry, id, copy, note, *damaged);
}

}  // namespace

// Looks the path up in a fresh scan, reads both versions once and picks the route by their locks.
// These first reads are what the locked route later compares the note against.
std::expected<Json, std::string> resolve_conflict(VaultSession& vault, std::string_view path, bool take,
                                                  const SecureBytes* password, bool allow_lost) {
  const Path& root = vault.vault_root;
  const auto copies = note_conflict_copies(root);
  auto found = std::find_if(copies.begin(), copies.end(), [&](const ConflictCopy& c) { return c.path == path; });
  // A copy that cannot be tied to a note id gets the same answer as one that is not found, so the
  // id can be dereferenced below.
  if (found == copies.end() || !found->note_id) return std::unexpected("this conflict copy is gone");
  const ConflictCopy entry = *found;
  const std::string id = *entry.note_id;

  auto copy = read_json_file(entry.file);
  if (!copy) return std::unexpected(copy.error());
  auto note = read_note_json(root, id);
  if (!note) return std::unexpected(note.error());
  if (after_first_read()) after_first_read()();

  // One locked side is enough for the locked route; the password and `allow_lost` have no effect
  // on a plain conflict.
  if (resolve_is_locked(*copy) || resolve_is_locked(*note)) {
    return resolve_locked(vault, entry, id, *copy, *note, take, password, allow_lost);
  }
  return resolve_plain(vault, entry, id, *copy, take);
}

void set_resolve_after_first_read_for_testing(std::function<void()> hook) { after_first_read() = std::move(hook); }

}  // namespace orvik
