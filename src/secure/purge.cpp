/*
 * Deletes a trashed note and retires the attachments that only it used. `purge_secure_note` takes
 * the deletion lock and then the opened notebook, checks the trash mark in the note's file and
 * hands over to `remove_note_files`. That step collects the attachment names, unlinks the file and
 * forgets the note in memory, and only then compares the names with what the remaining notes use.
 * Unused blobs are renamed into `blobs-trash/` with the time in their name, which a later cleaning
 * reads back to tell their age.
 */
#include "secure/purge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <set>

#include "secure/blobs.hpp"
#include "secure/folders.hpp"
#include "secure/refresh.hpp"
#include "util/diag.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"
#include "vault/journal.hpp"

namespace orvik {
namespace {

bool purge_in_trash(const Json& note) {
  const Json* deleted_at = json_member(note, "deletedAt");
  return deleted_at && !deleted_at->is_null();
}

// Clamps instead of overflowing, because the time subtracted comes from a file name and may be any
// number. With a = 0 and b the smallest int64 the true result lies above the range, so a negative
// b answers the maximum; with a = -2 and b the largest int64 it answers the minimum.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// The names every other note of the notebook still uses: every note file of `notes/` (conflict
// copies included, each decrypted) and every note held in memory.
std::expected<std::set<std::string>, std::string> names_in_use(const Path& vault, std::string_view notebook_id,
                                                               const OpenedNotebook& notebook) {
  // Any failure here ends in an error instead of a shorter set: a name missing from the set would
  // let the caller set aside an attachment that is still in use.
  auto dir = secure_notebook_dir(vault, notebook_id);
  if (!dir) return std::unexpected(dir.error());
  std::set<std::string> used;
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir / "notes", ec);
  if (ec) return std::unexpected("the notes folder does not read: " + io_error_kind(ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = utf8_lossy(it->path().filename().native());
    if (name.find(".tmp-") != std::string::npos || !name.ends_with(".json")) continue;
    // A conflict copy's id ends at the first dot; a plain note file just loses the five characters
    // of ".json".
    const std::string id = is_note_conflict_copy(name) ? name.substr(0, name.find('.'))
                                                       : name.substr(0, name.size() - 5);
    // Skipping such a file would hide whatever attachments it names, so it stops the search.
    if (!is_record_id(id)) return std::unexpected(std::string("the notes folder holds an unknown file"));
    auto note = parse_secure_note_file(notebook_id, notebook.key, id, it->path());
    if (!note) return std::unexpected(note.error());
    for (auto& blob : note_blob_refs_secure(*note)) used.insert(std::move(blob));
    wipe_json_strings(*note);
  }
  // A failed `increment` also ends the loop, so without this check a partial listing would pass
  // for a full one.
  if (ec) return std::unexpected("the notes folder does not read: " + io_error_kind(ec.value()));
  // The caller must have dropped the deleted note already, or its own names would count as in use
  // here.
  for (const auto& [id, note] : notebook.notes) {
    for (auto& blob : note_blob_refs_secure(note)) used.insert(std::move(blob));
  }
  return used;
}

void set_aside(const Path& vault, std::string_view notebook_id, const SecureBytes& key, std::string_view name,
               int64_t now) {
  auto path = secure_blob_path(vault, notebook_id, key, name);
  if (!path) return;
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Must be the same folder that `clean_blob_trash` lists under the notebook's folder.
  const Path trash = path->parent_path().parent_path() / "blobs-trash";
  std::error_code ec;
  std::filesystem::create_directories(trash, ec);
  if (ec) return;
  // A blob stored as "ab12" and set aside at 1700000000000 becomes "ab12.1700000000000".
  // `clean_blob_trash` takes the age from this number, not from the file's own times.
  const Path target = trash / (path->filename().native() + "." + std::to_string(now));
  if (::rename(path->c_str(), target.c_str()) != 0) return;
  journal_changed_path(*path);
  journal_changed_path(target);
}

void clean_blob_trash(const Path& vault, std::string_view notebook_id, const SecureBytes& key,
                      const std::set<std::string>& used, int64_t now) {
  // The trash holds stored names while `used` holds the names written in notes, so they are
  // translated with the notebook key before comparing.
  std::set<std::string> kept;
  for (const auto& name : used) {
    if (auto stored = secure_blob_name(key, name)) kept.insert(std::move(*stored));
  }
  auto dir = secure_notebook_dir(vault, notebook_id);
  if (!dir) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*dir / "blobs-trash", ec), end; !ec && it != end; it.increment(ec)) {
    auto split = split_numbered_name(utf8_lossy(it->path().filename().native()));
    // At exactly 2,592,000,000 ms (30 days) the file still stays; one millisecond more removes it.
    // Names without a number are left alone, and a time in the future gives a negative age, which
    // also stays.
    if (!split || saturating_sub(now, split->second) <= kSecureBlobTrashMs || kept.contains(split->first)) continue;
    if (::unlink(it->path().c_str()) == 0) journal_changed_path(it->path());
  }
}

}  // namespace

std::mutex& secure_purge_lock() {
  // Allocated once and never freed, so the mutex can still be locked while the program's static
  // objects are being destroyed.
  static auto* lock = new std::mutex;
  return *lock;
}

std::expected<Json, std::string> purge_secure_note(const Path& vault, std::string_view notebook_id,
                                                   std::string_view note_id, const Clock& clock) {
  std::lock_guard purge_lock(secure_purge_lock());
  return with_opened_notebook<Json>(vault, notebook_id, [&](OpenedNotebook& notebook) -> std::expected<Json, std::string> {
    auto note = read_secure_note_file(vault, notebook_id, notebook, note_id);
    if (!note) return std::unexpected(note.error());
    if (!*note) return std::unexpected("note not found: " + std::string(note_id));
    const bool trashed = purge_in_trash(**note);
    wipe_json_strings(**note);
    if (!trashed) {
      return std::unexpected(fmt::format(
          "note {} is not in the trash: only notes in the trash can be deleted permanently", note_id));
    }
    if (auto removed = remove_note_files(vault, notebook_id, notebook, note_id, clock); !removed) {
      return std::unexpected(removed.error());
    }
    return Json{{"purged", true}};
  });
}

std::expected<void, std::string> remove_note_files(const Path& vault, std::string_view notebook_id,
                                                   OpenedNotebook& notebook, std::string_view note_id,
                                                   const Clock& clock) {
  // The attachment names stand in the note itself, so they are read before the file goes; a note
  // that does not read is not deleted.
  auto note = read_secure_note_file(vault, notebook_id, notebook, note_id);
  if (!note) return std::unexpected(note.error());
  if (!*note) return std::unexpected("note not found: " + std::string(note_id));
  const std::vector<std::string> names = note_blob_refs_secure(**note);
  wipe_json_strings(**note);

  auto path = secure_note_path(vault, notebook_id, note_id);
  if (!path) return std::unexpected(path.error());
  // A file that vanished after the read above counts as removed.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("removing the note {}: {}", note_id, io_error_kind(errno)));
  }
  journal_changed_path(*path);
  notebook.drop_note(note_id);
  notebook.stamps.erase(std::string(note_id));
  notebook.unreadable.erase(std::string(note_id));

  // A note without attachments ends here, so deleting it does not clean old entries of
  // `blobs-trash/` either.
  if (names.empty()) return {};
  if (!notebook.complete) {
    diagf("[secure]", "{}: {}, attachments are kept", notebook_id, "the notebook folder was not read in full");
    return {};
  }
  auto used = names_in_use(vault, notebook_id, notebook);
  if (!used) {
    diagf("[secure]", "{}: attachments are kept: {}", notebook_id, redact_hashes(used.error()));
    return {};
  }
  // One time serves the whole deletion, so the blobs set aside just now have age 0 in the cleaning
  // below.
  const int64_t now = clock.now_ms();
  for (const auto& name : names) {
    if (!used->contains(name)) set_aside(vault, notebook_id, notebook.key, name, now);
  }
  clean_blob_trash(vault, notebook_id, notebook.key, *used, now);
  return {};
}

}  // namespace orvik
