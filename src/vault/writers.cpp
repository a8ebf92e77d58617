/*
 * Reads note files and replaces them, with writer_note_path settling where a record may go before
 * anything is written. store_note_seen, which store_note wraps, compares the incoming record with
 * the stored one, then puts the old bytes into history, writes the new file and releases blob
 * holds, in that order. write_note goes without the comparison and the history. Of the writers
 * only write_note_locked takes the note lock itself.
 */
#include "vault/writers.hpp"

#include <cerrno>
#include <limits>
#include <sys/stat.h>

#include "util/clock.hpp"
#include "util/fs.hpp"
#include "vault/atomic_write.hpp"
#include "vault/folder_checks.hpp"
#include "vault/blobs.hpp"
#include "vault/note_record.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

constexpr const char* kSecureNotebookText = "encrypted notebooks take notes only with Move to notebook";
constexpr const char* kNoteFormat = "t4vlen-note";

// Stops at the largest value, since adding one to it would be signed overflow, which is undefined.
int64_t writers_saturating_next(int64_t n) { return n == std::numeric_limits<int64_t>::max() ? n : n + 1; }

}  // namespace

std::expected<Path, std::string> writer_note_path(const Path& vault, const Json& note) {
  const std::string* id = json_string_member(note, "id");
  if (!id) return std::unexpected("note has no id");
  if (auto present = check_vault_marker(vault); !present) return std::unexpected(present.error());
  if (secure_notebook_of(vault, note)) return std::unexpected(kSecureNotebookText);
  auto dir = note_dir(vault, *id);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "note.json";
}

bool is_regular_note_file(const Path& path) {
  // Any failure of stat answers false, and the writers then proceed as for a new note.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> secure_notebook_of(const Path& vault, const Json& note) {
  const std::string* notebook = json_string_member(note, "notebook");
  if (!notebook || !is_secure_notebook(vault, *notebook)) return std::nullopt;
  return *notebook;
}

std::expected<std::optional<StoredNote>, std::string> read_stored_note_bytes(const Path& vault, std::string_view id) {
  auto dir = note_dir(vault, id);
  if (!dir) return std::unexpected(dir.error());
  Path path = *dir / "note.json";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file means "no such note"; a permission error, for example, is reported
    // rather than passed off as absence.
    if (errno == ENOENT) return std::optional<StoredNote>();
    return std::unexpected("reading " + path.string() + ": " + io_error_text(errno));
  }
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected("reading " + path.string() + ": " + bytes.error());
  auto record = parse_json_text(*bytes);
  if (!record) return std::unexpected("parsing " + path.string() + ": " + record.error());
  return std::optional<StoredNote>(StoredNote{std::move(*bytes), std::move(*record)});
}

std::expected<Json, std::string> store_note_seen(const Path& vault, Json note, std::optional<StoredNote>* seen) {
  if (!note.is_object()) return std::unexpected("note must be an object");
  auto path = writer_note_path(vault, note);
  if (!path) return std::unexpected(path.error());
  // writer_note_path has already proved that `id` is text, so this conversion cannot throw.
  const std::string id = note["id"].get<std::string>();

  // A clock set before 1970 counts as 0, so the stamp is never negative.
  const int64_t now = std::max<int64_t>(now_ms(), 0);
  // These fields are filled before the comparison below; a record sent without them would
  // otherwise look changed against a stored one that has them, and cost a history slot.
  fill_resource_meta(vault, note);
  note["format"] = kNoteFormat;
  if (!note.contains("v")) note["v"] = 1;

  int64_t written_at = now;
  std::optional<Json> old_created;
  // The record replaced, for the blob holds it released.
  std::optional<Json> previous;
  // The history folder of the version replaced is flushed together with the new file.
  AtomicWriteOptions write_options;
  if (is_regular_note_file(*path)) {
    auto bytes = read_file_bytes(*path);
    if (!bytes) return std::unexpected("reading " + path->string() + ": " + bytes.error());

    int64_t replaced = 0;
    std::optional<Json> old;
    // The parsed record is moved out of `seen`, so the caller must not use it afterwards.
    if (seen && *seen && (*seen)->bytes == *bytes)
      old = std::move((*seen)->record);
    else
      old = parse_note_bytes(*bytes);
    if (old) {
      // The comparison uses a copy that borrows the stored `created`, so leaving that field out
      // does not count as a change.
      Json candidate = note;
      if (const Json* created = json_member(*old, "created"); created && !note.contains("created")) {
        candidate["created"] = *created;
        old_created = *created;
      }
      if (json_equal_except_updated(*old, candidate, true)) {
        auto stamp = json_member(*old, "updated");
        // The unsigned test comes first because a huge unsigned value, such as
        // 18446744073709551615, would convert to -1. A truly negative stamp, say -5, is rewritten
        // as 0 without a history slot, although nothing else changed.
        if (stamp && stamp->is_number_integer() && !stamp->is_number_unsigned() && stamp->get<int64_t>() < 0) {
          (*old)["updated"] = 0;
          if (auto w = write_json_file(*path, *old); !w) return std::unexpected(w.error());
        }
        return std::move(*old);
      }
      const Json* stamp_now = json_member(*old, "updated");
      auto updated = stamp_now ? json_int64(*stamp_now) : std::nullopt;
      replaced = updated ? *updated : file_mtime_ms(*path);
    } else {
      // Bytes that do not parse are still kept in history, dated by the file's modification time.
      replaced = file_mtime_ms(*path);
    }

    // The replaced file itself becomes the slot where it still holds these bytes.
    auto slot = snapshot_to_history(vault, id, replaced, *bytes, &*path, &write_options.flush_before_rename);
    // Without a history slot the write is given up, so the old version is not replaced unsaved.
    if (!slot) return std::unexpected(slot.error());
    // `updated` grows by at least a millisecond, also when the clock stands still or runs behind.
    written_at = now > replaced ? now : writers_saturating_next(replaced);
    // The history slot is written elsewhere; the file still holds the bytes just parsed.
    previous = std::move(old);
  }

  // An `updated` sent by the caller is overwritten. Over a stored stamp of 1000, a clock at 900 or
  // 1000 gives 1001 and a clock at 1500 gives 1500.
  note["updated"] = written_at;
  // A record sent without `created` keeps the creation time of the version it replaces.
  if (!note.contains("created")) note["created"] = old_created ? *old_created : Json(written_at);

  if (auto w = write_json_file(*path, note, std::move(write_options)); !w) return std::unexpected(w.error());
  // Runs only after the new record is written, so a failed write releases nothing.
  release_blob_holds(vault, note, previous ? &*previous : nullptr);
  return note;
}

std::mutex& note_write_lock() {
  // Allocated and never freed, so threads still running while the process exits do not meet a
  // destroyed mutex.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::mutex& clipper_settings_lock() {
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
    // An old file that cannot be read or parsed does not stop the write; the holds are then
    // released without a previous record.
    if (auto old = read_json_file(*path)) previous = std::move(*old);
  }
  if (auto w = write_json_file(*path, note); !w) return std::unexpected(w.error());
  release_blob_holds(vault, note, previous ? &*previous : nullptr);
  return *path;
}

std::expected<Path, std::string> write_note_locked(const Path& vault, const Json& note) {
  // The mutex is not recursive, so a caller already holding it must use write_note instead.
  std::lock_guard lock(note_write_lock());
  return write_note(vault, note);
}

}  // namespace orvik
