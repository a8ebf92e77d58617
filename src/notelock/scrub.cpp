/*
 * Finds which attachment names the note files still contain and deletes the attachment files that
 * are no longer needed. Two searches serve this: a lenient one for plaintext names, which skips
 * unreadable files, and a strict one for stale sealed names, where one unreadable file stops the
 * deletion. The strict one walks the notes without a lock, then repeats the parts that may have
 * changed under the note write lock. Conflict copies are sealed before the scrub, because an open
 * copy still counts as a mention of its attachments.
 */
#include "notelock/scrub.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "notelock/notebook_seal.hpp"
#include "util/diag.hpp"
#include "util/fs.hpp"
#include "util/sha_refs.hpp"
#include "vault/atomic_write.hpp"
#include "vault/blobs.hpp"
#include "vault/journal.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

// A name moves from `wanted_` to `found_` at its first hit, so later files are searched for fewer
// names and the walk can stop once none is left. The plain substring test also matches a name
// inside a longer hex run, which errs towards keeping the file.
class MentionSearch {
 public:
  explicit MentionSearch(const std::vector<std::string>& names) : wanted_(names.begin(), names.end()) {}

  bool done() const { return wanted_.empty(); }
  const std::set<std::string>& found() const { return found_; }

  void search_file(const Path& path) {
    if (done()) return;
    auto bytes = read_file_bytes(path);
    if (!bytes) return;
    for (auto it = wanted_.begin(); it != wanted_.end();) {
      if (bytes->find(*it) != std::string::npos) {
        found_.insert(*it);
        it = wanted_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  std::set<std::string> wanted_;
  std::set<std::string> found_;
};

// The entries of a folder; none when it cannot be listed. Entries that fail part-way are dropped.
std::vector<fs::directory_entry> list_entries(const Path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

bool is_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec);
}

// The valid attachment names among `names`, sorted, each once.
std::set<std::string> valid_names(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const auto& name : names) {
    if (is_blob_name(name)) out.insert(name);
  }
  return out;
}

// The mentions of the stale names in the files written under `notes/` while the sweep ran. A path
// gone again or turned into a folder is passed over; any other read failure is an error.
std::expected<void, std::string> collect_mentions_in_writes(const std::vector<Path>& written, const Path& notes,
                                                            const std::set<std::string>& candidates,
                                                            std::set<std::string>& found) {
  for (const Path& path : written) {
    if (!path_is_within(path, notes)) continue;
    auto bytes = read_file_raw(path);
    if (!bytes) {
      if (bytes.error() == ENOENT || bytes.error() == EISDIR) continue;
      return std::unexpected(path.string() + ": " + io_error_text(bytes.error()));
    }
    collect_mentions_in_bytes(*bytes, candidates, found);
  }
  return {};
}

// Removes the stale sealed files no note file mentions. The first walk runs without a lock; the
// sweep then shows what was written meanwhile, and the note's own folder and those writes are
// scanned again, and the files removed, under one holding of the note write lock.
void remove_stale_sealed_files(const Path& vault, const std::set<std::string>& stale, std::string_view id) {
  const Path notes = vault / "notes";
  // The sweep has to begin before the first walk: a write to a file the walk has already passed
  // would otherwise go unseen, and a sealed file it mentions could be deleted.
  const uint64_t sweep = begin_folder_sweep(vault);
  std::set<std::string> kept;
  auto scanned = collect_mentions_in_tree(notes, stale, kept);
  {
    // Holding the lock from the last scans through the removals keeps a writer that takes the same
    // lock from adding a mention in between. An earlier failure skips the remaining scans and
    // leads to the branch that keeps everything.
    std::lock_guard lock(note_write_lock());
    if (scanned) {
      auto dir = note_dir(vault, id);
      if (dir) scanned = collect_mentions_in_tree(*dir, stale, kept);
    }
    if (scanned) scanned = collect_mentions_in_writes(take_sweep_writes(sweep), notes, stale, kept);
    if (scanned) {
      for (const auto& name : stale) {
        // With stale names A and B and a mention of A found by one of the scans, `kept` holds A
        // and only B is offered for removal.
        if (!kept.contains(name)) (void)remove_blob_unless_held(vault, name);
      }
    } else {
      diag_line("[note-lock] encrypted files kept: " + scanned.error());
    }
  }
  end_folder_sweep(sweep);
}

}  // namespace

std::set<std::string> list_note_folder_files(const Path& vault, const std::vector<std::string>& names,
                                             std::string_view excluded_note_id) {
  MentionSearch search(names);
  for (const auto& shard : list_entries(vault / "notes")) {
    for (const auto& note : list_entries(shard.path())) {
      const bool excluded = !excluded_note_id.empty() && note.path().filename() == excluded_note_id;
      for (const auto& entry : list_entries(note.path())) {
        if (search.done()) return search.found();
        if (!is_folder(entry)) {
          // Of the excluded note only `note.json` and `history` are passed over. Its other files,
          // conflict copies among them, are still searched, so an attachment that an open copy
          // names is kept.
          if (!(excluded && entry.path().filename() == "note.json")) search.search_file(entry.path());
        } else if (entry.path().filename() == "history" && !excluded) {
          for (const auto& slot : list_entries(entry.path())) search.search_file(slot.path());
        }
      }
    }
  }
  return search.found();
}

void collect_mentions_in_bytes(std::string_view bytes, const std::set<std::string>& candidates,
                               std::set<std::string>& found) {
  std::set<std::string> runs;
  scan_sha256_refs(bytes, runs);
  // Whole runs are compared here: a candidate embedded in a run of 65 hex digits is no match,
  // although `MentionSearch` would find it.
  for (const auto& run : runs) {
    if (candidates.contains(run)) found.insert(run);
  }
}

std::expected<void, std::string> collect_mentions_in_tree(const Path& folder, const std::set<std::string>& candidates,
                                                          std::set<std::string>& found) {
  struct stat st{};
  // The lookup separates a missing folder, which mentions nothing, from one that cannot be
  // examined, which has to count as an error.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(folder.string() + ": " + io_error_text(errno));
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return std::unexpected(folder.string() + ": " + io_error_text(ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(folder.string() + ": " + io_error_text(ec));
    std::error_code type_ec;
    // Real folders are skipped since the iterator enters them by itself. A link is not entered but
    // read like a file, and failing to read it ends the walk with an error.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) continue;
    auto bytes = read_file_bytes(it->path());
    if (!bytes) return std::unexpected(it->path().string() + ": " + bytes.error());
    collect_mentions_in_bytes(*bytes, candidates, found);
  }
  // A failed increment turns the iterator into the end iterator, so the loop can finish without
  // reaching its own check. Without this test a walk cut short would pass for a complete one.
  if (ec) return std::unexpected(folder.string() + ": " + io_error_text(ec));
  return {};
}

void scrub_plaintext_copies(const Path& vault, const std::vector<std::string>& plaintext_names,
                            const std::vector<std::string>& stale_names, std::string_view note_id) {
  const std::set<std::string> plain = valid_names(plaintext_names);
  if (!plain.empty()) {
    const std::vector<std::string> asked(plain.begin(), plain.end());
    const std::set<std::string> mentioned = list_note_folder_files(vault, asked, note_id);
    for (const auto& name : plain) {
      if (!mentioned.contains(name)) (void)remove_blob_unless_held(vault, name);
    }
  }
  const std::set<std::string> stale = valid_names(stale_names);
  if (!stale.empty()) remove_stale_sealed_files(vault, stale, note_id);
}

void purge_stversions_copies(const Path& vault, std::string_view note_id, const std::vector<std::string>& names) {
  const Path kept = vault / ".stversions";
  std::error_code ec;
  if (!fs::is_directory(kept, ec)) return;
  // The kept tree is expected to mirror the vault's layout, so the note folder's path relative to
  // the vault is looked up again below `.stversions`.
  if (auto dir = note_dir(vault, note_id)) {
    fs::remove_all(kept / dir->lexically_relative(vault), ec);
  }
  for (const auto& name : names) {
    auto file = blob_file_path(vault, name);
    if (!file) continue;
    const Path folder = kept / file->parent_path().lexically_relative(vault);
    for (const auto& entry : list_entries(folder)) {
      // Matching by prefix also catches kept versions that carry extra text after the attachment's
      // name.
      if (entry.path().filename().string().starts_with(name)) fs::remove_all(entry.path(), ec);
    }
  }
}

namespace {

bool is_conflict_copy_file(const std::string& name) {
  return (name.starts_with("note.conflict-") || name.starts_with("note.sync-conflict-")) && name.ends_with(".json");
}

void add_names(std::vector<std::string>& names, std::vector<std::string> more) {
  for (auto& name : more) names.push_back(std::move(name));
}

}  // namespace

void seal_note_conflict_copies(const Path& vault, std::string_view note_id) {
  auto dir = note_dir(vault, note_id);
  if (!dir) return;
  // A folder with neither history nor a conflict copy has nothing to seal: seen from its listing,
  // without reading the note (a sync asks this of every note it brought).
  const Path history = *dir / "history";
  std::error_code ec;
  const bool has_history = fs::is_directory(history, ec);
  const std::vector<fs::directory_entry> entries = list_entries(*dir);
  if (!has_history && std::none_of(entries.begin(), entries.end(), [](const fs::directory_entry& entry) {
        return is_conflict_copy_file(entry.path().filename().string());
      }))
    return;

  auto stored = read_note_json(vault, note_id);
  if (!stored || !stored->is_object()) return;
  const Json* lock = json_member(*stored, "locked");
  if (!lock || !lock->is_object()) return;

  std::vector<std::string> names;
  bool changed = false;
  if (has_history) {
    for (const auto& slot : list_entries(history)) {
      // The names are collected before the history is wiped, since afterwards nothing here tells
      // which attachments the old versions used.
      if (auto value = read_json_file(slot.path())) add_names(names, note_blob_refs(*value));
    }
    fs::remove_all(history, ec);
    changed = !ec;
  }

  const std::string id(note_id);
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!is_conflict_copy_file(name)) continue;
    auto copy = read_json_file(entry.path());
    if (!copy) continue;
    if (const Json* copy_lock = json_member(*copy, "locked"); copy_lock && copy_lock->is_object()) continue;
    auto sealed = seal_conflict_copy(vault, *stored, *copy);
    if (!sealed) {
      diag_line("[notebook-lock] " + id + ": conflict copy: " + sealed.error());
      continue;
    }
    // Success with an empty inner value means no key pair was available, which is logged apart
    // from a real error; either way the copy stays open.
    if (!*sealed) {
      diag_line("[notebook-lock] " + id + ": an open conflict copy stays, there is no key to seal it without a password");
      continue;
    }
    // Names are added only once the sealed text has replaced the open copy. After a failed write
    // the open copy is still there and still needs its attachments.
    if (!write_file_atomic(entry.path(), (*sealed)->note.dump())) continue;
    add_names(names, std::move((*sealed)->plaintext_names));
    changed = true;
  }

  if (!changed) return;
  // History naming A and B plus a copy naming B becomes A, B, so the purge below lists each
  // attachment's folder once per name.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Runs after the sealing because the search also reads the conflict copies in this folder. The
  // empty list leaves out the sealed-file part and its sweep.
  scrub_plaintext_copies(vault, names, {}, note_id);
  purge_stversions_copies(vault, note_id, names);
}

}  // namespace orvik
