#include "vault/writers.hpp"

#include <cerrno>
#include <limits>
#include <sys/stat.h>

#include "index/reindex.hpp"
#include "notelock/note_lock.hpp"
#include "notelock/secure_notebooks.hpp"
#include "util/clock.hpp"
#include "util/fs.hpp"
#include "vault/atomic_write.hpp"
#include "vault/folder_checks.hpp"
#include "vault/blobs.hpp"
#include "vault/note_record.hpp"
#include "vault/notebook_lock.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

constexpr const char* kStaleText = "the note changed after it was read; try again";
constexpr const char* kEncryptedText = "this note is encrypted; enter the password to open it";
constexpr const char* kSecureNotebookText = "encrypted notebooks take notes only with Move to notebook";
constexpr const char* kNoteFormat = "t4vlen-note";

bool is_regular_note_file(const Path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The value as a signed 64-bit integer, when it is an integer that fits one.
std::optional<int64_t> as_int64(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto n = value->get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::nullopt;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

int64_t saturating_next(int64_t n) { return n == std::numeric_limits<int64_t>::max() ? n : n + 1; }

// The record's text `notebook` when it names an encrypted notebook.
std::optional<std::string> secure_notebook_of(const Path& vault, const Json& note) {
  const std::string* notebook = json_string_member(note, "notebook");
  if (!notebook || !is_secure_notebook(vault, *notebook)) return std::nullopt;
  return *notebook;
}

// The note folder's note.json for a writer: the record must be an object with a text id that
// names no encrypted notebook, in a vault whose marker file is still there (a writer would
// otherwise recreate a bare notes tree where the vault folder was moved or removed).
std::expected<Path, std::string> writer_note_path(const Path& vault, const Json& note) {
  const std::string* id = json_string_member(note, "id");
  if (!id) return std::unexpected("note has no id");
  if (auto present = check_vault_marker(vault); !present) return std::unexpected(present.error());
  if (secure_notebook_of(vault, note)) return std::unexpected(kSecureNotebookText);
  auto dir = note_dir(vault, *id);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "note.json";
}

bool same_locked_payload(const Json& note, const Json& stored) {
  static const Json::json_pointer data_ptr("/locked/data");
  const bool in_note = note.contains(data_ptr);
  const bool in_stored = stored.contains(data_ptr);
  if (in_note != in_stored) return false;
  if (in_note && note.at(data_ptr) != stored.at(data_ptr)) return false;
  const Json* a = member(note, "locked");
  const Json* b = member(stored, "locked");
  if (!a || !b) return a == b;
  return *a == *b;
}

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
  if (!first) return std::unexpected(first.error());
  auto id = json_note_id(note);
  if (!id) return std::unexpected(id.error());
  const std::optional<Json>& stored = *first;

  if (stored) {
    if (!same_locked_payload(note, *stored)) return std::unexpected(kStaleText);
    if (equal_except_updated(note, *stored)) {
      auto again = read_stored_note(root, *id);
      if (!again) return std::unexpected(again.error());
      if (!*again || **again != *stored) return std::unexpected(kStaleText);
      return *stored;
    }
  }

  int64_t next = 1;
  if (stored) {
    if (auto updated = as_int64(member(*stored, "updated"))) next = saturating_next(*updated);
  }
  note["updated"] = std::max(next, now_ms());

  {
    std::lock_guard lock(note_write_lock());
    auto again = read_stored_note(root, *id);
    if (!again) return std::unexpected(again.error());
    const bool unchanged = (!stored && !*again) || (stored && *again && **again == *stored);
    if (!unchanged) return std::unexpected(kStaleText);
    if (auto written = write_note(root, note); !written) return std::unexpected(written.error());
  }

  if (auto changed = on_notes_changed(vault, {*id}); !changed) return std::unexpected(changed.error());
  return note;
}

// A note file as read: its bytes and the record they hold.
struct StoredNote {
  std::string bytes;
  Json record;
};

// read_stored_note, keeping the bytes, so that a writer that reads the file again under the note
// write lock can tell it unchanged and skip parsing it a second time.
std::expected<std::optional<StoredNote>, std::string> read_stored_note_bytes(const Path& vault, std::string_view id) {
  auto dir = note_dir(vault, id);
  if (!dir) return std::unexpected(dir.error());
  Path path = *dir / "note.json";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<StoredNote>();
    return std::unexpected("reading " + path.string() + ": " + io_error_text(errno));
  }
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected("reading " + path.string() + ": " + bytes.error());
  auto record = parse_json_text(*bytes);
  if (!record) return std::unexpected("parsing " + path.string() + ": " + record.error());
  return std::optional<StoredNote>(StoredNote{std::move(*bytes), std::move(*record)});
}

// store_note given what the caller read of the file before taking the lock (or nothing): when the
// file still holds those bytes, their record is taken rather than parsed again.
std::expected<Json, std::string> store_note_seen(const Path& vault, Json note, std::optional<StoredNote>* seen) {
  if (!note.is_object()) return std::unexpected("note must be an object");
  auto path = writer_note_path(vault, note);
  if (!path) return std::unexpected(path.error());
  const std::string id = note["id"].get<std::string>();

  const int64_t now = std::max<int64_t>(now_ms(), 0);
  fill_resource_meta(vault, note);
  note["format"] = kNoteFormat;
  if (!note.contains("v")) note["v"] = 1;

  int64_t written_at = now;
  std::optional<Json> old_created;
  // The record replaced, for the blob holds it released.
  std::optional<Json> previous;
  if (is_regular_note_file(*path)) {
    auto bytes = read_file_bytes(*path);
    if (!bytes) return std::unexpected("reading " + path->string() + ": " + bytes.error());

    int64_t replaced = 0;
    std::optional<Json> old;
    if (seen && *seen && (*seen)->bytes == *bytes)
      old = std::move((*seen)->record);
    else
      old = parse_note_bytes(*bytes);
    if (old) {
      Json candidate = note;
      if (const Json* created = member(*old, "created"); created && !note.contains("created")) {
        candidate["created"] = *created;
        old_created = *created;
      }
      if (json_equal_except_updated(*old, candidate, true)) {
        auto stamp = member(*old, "updated");
        if (stamp && stamp->is_number_integer() && !stamp->is_number_unsigned() && stamp->get<int64_t>() < 0) {
          (*old)["updated"] = 0;
          if (auto w = write_json_file(*path, *old); !w) return std::unexpected(w.error());
        }
        return std::move(*old);
      }
      auto updated = as_int64(member(*old, "updated"));
      replaced = updated ? *updated : file_mtime_ms(*path);
    } else {
      replaced = file_mtime_ms(*path);
    }

    auto slot = snapshot_to_history(vault, id, replaced, *bytes);
    if (!slot) return std::unexpected(slot.error());
    // `updated` grows by at least a millisecond, also when the clock stands still or runs behind.
    written_at = now > replaced ? now : saturating_next(replaced);
    // The history slot is written elsewhere; the file still holds the bytes just parsed.
    previous = std::move(old);
  }

  note["updated"] = written_at;
  // A record sent without `created` keeps the creation time of the version it replaces.
  if (!note.contains("created")) note["created"] = old_created ? *old_created : Json(written_at);

  if (auto w = write_json_file(*path, note); !w) return std::unexpected(w.error());
  release_blob_holds(vault, note, previous ? &*previous : nullptr);
  return note;
}

}  // namespace

std::mutex& note_write_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::optional<Json> json_without_updated(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Json copy = value;
  copy.erase("updated");
  return copy;
}

std::optional<Json> parse_note_bytes(std::string_view bytes) {
  auto parsed = parse_json_text(bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::expected<std::optional<Json>, std::string> read_stored_note(const Path& vault, std::string_view id) {
  auto stored = read_stored_note_bytes(vault, id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<Json>();
  return std::optional<Json>(std::move((*stored)->record));
}

std::expected<Json, std::string> store_note(const Path& vault, Json note) {
  return store_note_seen(vault, std::move(note), nullptr);
}

std::expected<Path, std::string> write_note(const Path& vault, const Json& note) {
  auto path = writer_note_path(vault, note);
  if (!path) return std::unexpected(path.error());
  std::optional<Json> previous;
  if (is_regular_note_file(*path)) {
    if (auto old = read_json_file(*path)) previous = std::move(*old);
  }
  if (auto w = write_json_file(*path, note); !w) return std::unexpected(w.error());
  release_blob_holds(vault, note, previous ? &*previous : nullptr);
  return *path;
}

std::expected<Path, std::string> write_note_locked(const Path& vault, const Json& note) {
  std::lock_guard lock(note_write_lock());
  return write_note(vault, note);
}

std::expected<void, std::string> on_notes_changed(VaultSession& vault, const std::vector<std::string>& ids,
                                                  const std::vector<const Json*>& records) {
  {
    std::lock_guard lock(vault.index_lock);
    if (auto r = reindex_notes(vault.index_conn, vault.vault_root, ids, records); !r)
      return std::unexpected(r.error());
  }
  seal_locked_notebook_notes(vault, ids);
  return {};
}

namespace {
// The reindex that the note lock runs after it wrote a locked note.
std::expected<void, std::string> reindex_changed_notes(VaultSession& vault, const std::vector<std::string>& ids) {
  return on_notes_changed(vault, ids);
}
}  // namespace

std::expected<Json, std::string> save_note(VaultSession& vault, Json note) {
  const Path& root = vault.vault_root;
  auto id = json_note_id(note);

  // Notes of an open encrypted notebook go back into it.
  if (id) {
    if (auto notebook = secure_note_lookup(root, *id)) return save_secure_note(vault, *notebook, note);
  }

  if (note.is_object()) {
    if (auto notebook = secure_notebook_of(root, note)) {
      // A plain note never moves into an encrypted notebook through a save.
      if (id && is_record_id(*id)) {
        auto dir = note_dir(root, *id);
        if (dir && is_regular_note_file(*dir / "note.json")) {
          return std::unexpected("note not found in the encrypted notebook " + *notebook);
        }
      }
      return save_secure_note(vault, *notebook, note);
    }
    if (const Json* kind = member(note, "lockKind"); kind && *kind == "secure") {
      return std::unexpected("the encrypted notebook of this note was deleted; the note was not saved");
    }
  }

  // Read and parsed once: the same record serves the checks below and, when the file is still
  // the same under the write lock, the writer.
  std::expected<std::optional<StoredNote>, std::string> seen = std::optional<StoredNote>();
  if (id) seen = read_stored_note_bytes(root, *id);
  const Json* stored_record = seen && *seen ? &(*seen)->record : nullptr;

  const Json* locked = member(note, "locked");
  const Json* locked_view = member(note, "lockedView");
  const bool is_view = locked_view && *locked_view == true;
  if (locked && locked->is_object() && !is_view) {
    std::expected<std::optional<Json>, std::string> stored = std::optional<Json>();
    if (!seen) stored = std::unexpected(seen.error());
    else if (stored_record) stored = std::optional<Json>(*stored_record);
    return save_locked_record(vault, std::move(note), stored);
  }

  // The plaintext of a locked note goes back under its lock, never over it in the clear.
  if (stored_record) {
    const Json* stored_lock = member(*stored_record, "locked");
    if (stored_lock && stored_lock->is_object()) {
      auto key = unlock_note_key(root, *stored_record);
      if (!key) return std::unexpected(kEncryptedText);
      auto entry = note_lock_key_entry(*stored_record);
      if (!entry) return std::unexpected(kEncryptedText);
      return lock_note(vault, *key, *entry, note, stored_record, true, {}, {}, reindex_changed_notes);
    }
  }
  if (is_view) return std::unexpected(kEncryptedText);

  const std::string* notebook_text = json_string_member(note, "notebook");
  const std::string notebook_id = notebook_text ? *notebook_text : std::string();
  NotebookLockState lock_state = load_notebook_record(root, notebook_id);
  if (lock_state.lock) {
    if (!id) return std::unexpected(id.error());
    if (!seen) return std::unexpected(seen.error());
    const std::string* stored_nb = stored_record ? json_string_member(*stored_record, "notebook") : nullptr;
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
    std::optional<StoredNote>* before = seen ? &*seen : nullptr;
    saved = store_note_seen(root, std::move(note), before);
  }
  if (!saved) return saved;
  auto saved_id = json_note_id(*saved);
  if (!saved_id) return std::unexpected(saved_id.error());
  // Indexed from the record just written, not read back from its file.
  if (auto changed = on_notes_changed(vault, {*saved_id}, {&*saved}); !changed) return std::unexpected(changed.error());
  return saved;
}

}  // namespace orvik
