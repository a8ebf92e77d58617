/*
 * Brings the memory picture of an opened notebook in line with its folder. `open_secure_notebook`
 * lists the notes, decrypts those whose file stamp changed, forgets vanished ones after a full
 * listing, then folds the conflict copies and at last refreshes the tags. Notes, stamps and the
 * unreadable marks describe the same files and have to change together, or a later refresh would
 * skip a file it should read. Single notes are read past this cache by `read_secure_note_file`,
 * and the remaining functions wipe decrypted text, shorten logged hashes and name conflict copies.
 */
#include "secure/refresh.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crypto/labels.hpp"
#include "secure/folders.hpp"
#include "secure/tags.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"
#include "util/unicode_text.hpp"
#include "util/utf8.hpp"

namespace orvik {
namespace {

constexpr std::string_view kConflictTitleMark = "(conflict copy)";

std::mutex g_fault_mutex;
std::function<bool(std::string_view)> g_listing_fault;

// The hook runs while the mutex is held, so it must not set a new hook itself.
bool listing_fault(std::string_view name) {
  std::lock_guard lock(g_fault_mutex);
  return g_listing_fault && g_listing_fault(name);
}

// Does not follow links, so a dangling link still counts as a taken name.
bool exists_no_follow(const Path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// A missing or unusable "updated" counts as 0, so such a note loses to a copy with any positive
// time.
int64_t updated_of(const Json& note) {
  const Json* updated = json_member(note, "updated");
  return updated ? json_int64(*updated).value_or(0) : 0;
}

// Call it after the file is in place: the stamp taken here lets the next listing skip the file.
void remember(OpenedNotebook& notebook, const std::string& id, const Path& path, Json note) {
  if (auto stamp = secure_file_stamp(path)) notebook.stamps.insert_or_assign(id, *stamp);
  notebook.unreadable.erase(id);
  notebook.put_note(id, std::move(note));
}

// Folds one conflict copy of note `id` at `copy` into the notebook; answers the problem that keeps
// the copy where it is.
std::expected<void, std::string> fold_note_copy(const Path& vault, std::string_view notebook_id,
                                                OpenedNotebook& notebook, const std::string& id, const Path& copy) {
  // The raw bytes go into the derived id below, so folding the same copy again leads to the same
  // id.
  auto bytes = read_file_raw(copy);
  if (!bytes) return std::unexpected("the copy does not read: " + io_error_kind(bytes.error()));
  auto copied = parse_secure_note_file(notebook_id, notebook.key, id, copy);
  if (!copied) return std::unexpected(copied.error());
  auto main_path = secure_note_path(vault, notebook_id, id);
  if (!main_path) return std::unexpected(main_path.error());

  // No note in memory means either that its file is gone or that it did not decrypt. In the second
  // case the copy must not overwrite it, so the copy stays.
  auto held = notebook.notes.find(id);
  if (held == notebook.notes.end()) {
    if (exists_no_follow(*main_path)) {
      wipe_json_strings(*copied);
      return std::unexpected(std::string("the note itself does not decrypt"));
    }
    // The note's own file is gone: the copy becomes the note.
    if (auto w = write_sealed_note_file(vault, notebook_id, notebook.key, *copied); !w) return w;
    remember(notebook, id, *main_path, std::move(*copied));
    return remove_copy_file(copy);
  }

  if (*copied == held->second) {
    wipe_json_strings(*copied);
    return remove_copy_file(copy);
  }
  // The newer side stays the note; on a tie the note stays as it is.
  const bool copy_wins = updated_of(*copied) > updated_of(held->second);
  // With the note at 100 and the copy at 200 the copy wins and the held note is the loser; at 200
  // and 200 the copy is the loser. The loser lives on as a separate note.
  Json loser = copy_wins ? held->second : *copied;
  const std::string derived = conflict_copy_id(notebook_id, id, *bytes);
  auto derived_path = secure_note_path(vault, notebook_id, derived);
  if (!derived_path) return std::unexpected(derived_path.error());
  Json derived_note;
  // The loser is written first, the winner replaces the note next, and the copy file goes last. If
  // the work stops in between, both versions are still on disk, and the next refresh finds the
  // derived note here or an equal note above and finishes.
  if (!exists_no_follow(*derived_path)) {
    loser["id"] = derived;
    loser["title"] = conflict_copy_title(loser);
    if (auto w = write_sealed_note_file(vault, notebook_id, notebook.key, loser); !w) return w;
    derived_note = std::move(loser);
  } else {
    // An earlier fold made it already.
    wipe_json_strings(loser);
    auto earlier = parse_secure_note_file(notebook_id, notebook.key, derived, *derived_path);
    if (!earlier) return std::unexpected(earlier.error());
    derived_note = std::move(*earlier);
  }
  if (copy_wins) {
    if (auto w = write_sealed_note_file(vault, notebook_id, notebook.key, *copied); !w) return w;
    remember(notebook, id, *main_path, std::move(*copied));
  } else {
    wipe_json_strings(*copied);
  }
  remember(notebook, derived, *derived_path, std::move(derived_note));
  return remove_copy_file(copy);
}

void refresh_tags(const Path& vault, std::string_view notebook_id, OpenedNotebook& notebook, const Path& dir) {
  const Path tags_path = dir / "tags.json";
  auto stamp = secure_file_stamp(tags_path);
  if (!stamp) {
    // Logged only while the mark is clear, so refreshes do not repeat it for a file that stays
    // missing.
    if (!notebook.tags_unreadable) diagf("[secure]", "{}: tags.json is missing", notebook_id);
    notebook.tags_unreadable = true;
  } else if (!notebook.tags_stamp || *notebook.tags_stamp != *stamp || notebook.tags_unreadable) {
    // An earlier failure leads here even with an unchanged stamp, so unreadable tags are tried
    // again.
    auto list = read_secure_tags(vault, notebook_id, notebook.key);
    if (!list) {
      diag("[secure]", list.error());
      notebook.tags_unreadable = true;
      return;
    }
    notebook.set_tags(std::move(*list));
    // This stamp was taken before the read, so a change made meanwhile shows as a difference next
    // time.
    notebook.tags_stamp = stamp;
    notebook.tags_unreadable = false;
  }

  auto folded = fold_tags_conflict_copies(vault, notebook_id, notebook.key);
  if (!folded) {
    diagf("[secure]", "{}: tags conflict copies stay: {}", notebook_id, redact_hashes(folded.error()));
    notebook.tags_unreadable = true;
  } else if (*folded) {
    notebook.set_tags(std::move(**folded));
    notebook.tags_stamp = secure_file_stamp(tags_path);
    notebook.tags_unreadable = false;
  }
}

}  // namespace

void open_secure_notebook(const Path& vault, std::string_view notebook_id, OpenedNotebook& notebook) {
  auto dir = secure_notebook_dir(vault, notebook_id);
  if (!dir) return;

  const Path notes_dir = *dir / "notes";
  // Folding writes and removes files in the listed folder and needs the notes loaded, so copies
  // wait until the listing is done.
  std::vector<std::pair<std::string, Path>> copies;
  std::error_code ec;
  std::filesystem::directory_iterator it(notes_dir, ec);
  if (ec) {
    diagf("[secure]", "{}: the notes folder does not read: {}", notebook_id, io_error_kind(ec.value()));
    notebook.complete = false;
  } else {
    bool all_read = true;
    std::set<std::string, std::less<>> seen;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const Path path = it->path();
      const std::string name = utf8_lossy(path.filename().native());
      if (listing_fault(name)) {
        all_read = false;
        continue;
      }
      if (name.find(".tmp-") != std::string::npos || name.size() < 5 || !name.ends_with(".json")) continue;
      if (is_note_conflict_copy(name)) {
        std::string id = name.substr(0, name.find('.'));
        if (is_record_id(id)) copies.emplace_back(std::move(id), path);
        continue;
      }
      std::string id = name.substr(0, name.size() - 5);
      if (!is_record_id(id)) continue;
      // Marked before the file is parsed, so a note that does not decrypt is not taken for a
      // deleted one.
      seen.insert(id);
      auto stamp = secure_file_stamp(path);
      auto cached = notebook.stamps.find(id);
      // An unchanged file is skipped also when it failed to decrypt before; it is tried again once
      // its stamp changes.
      if (stamp && cached != notebook.stamps.end() && cached->second == *stamp &&
          (notebook.notes.contains(id) || notebook.unreadable.contains(id))) {
        continue;
      }
      auto note = parse_secure_note_file(notebook_id, notebook.key, id, path);
      if (!note) {
        diag("[secure]", note.error());
        notebook.drop_note(id);
        notebook.unreadable.insert(id);
      } else {
        notebook.put_note(id, std::move(*note));
        notebook.unreadable.erase(id);
      }
      if (stamp) notebook.stamps.insert_or_assign(id, *stamp);
    }
    // An entry that failed to read ends the listing early; nothing is pruned then.
    if (ec) all_read = false;
    if (all_read) {
      // Collected first, because dropping a note inside the loop would change the map being
      // walked.
      std::vector<std::string> gone;
      for (const auto& [id, note] : notebook.notes) {
        if (!seen.contains(id)) gone.push_back(id);
      }
      for (const auto& id : gone) notebook.drop_note(id);
      std::erase_if(notebook.stamps, [&](const auto& entry) { return !seen.contains(entry.first); });
      std::erase_if(notebook.unreadable, [&](const std::string& id) { return !seen.contains(id); });
    }
    // While this is false, `remove_note_files` keeps the attachments of deleted notes.
    notebook.complete = all_read;
  }

  // Runs after the pruning, so a copy whose note file is gone finds no held note and becomes the
  // note. A copy that fails is logged and met again by the next refresh.
  for (const auto& [id, path] : copies) {
    if (auto folded = fold_note_copy(vault, notebook_id, notebook, id, path); !folded) {
      diagf("[secure]", "{}/{}: conflict copy stays: {}", notebook_id, id, folded.error());
    }
  }
  refresh_tags(vault, notebook_id, notebook, *dir);
}

// Goes to the file whatever the stamps say. An empty optional means the file does not exist; other
// failures are errors.
std::expected<std::optional<Json>, std::string> read_secure_note_file(const Path& vault, std::string_view notebook_id,
                                                                     OpenedNotebook& notebook,
                                                                     std::string_view note_id) {
  auto path = secure_note_path(vault, notebook_id, note_id);
  if (!path) return std::unexpected(path.error());
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) {
      notebook.drop_note(note_id);
      return std::optional<Json>();
    }
    return std::unexpected(fmt::format("{}/{}: the file does not read: {}", notebook_id, note_id, io_error_kind(errno)));
  }
  auto note = parse_secure_note_file(notebook_id, notebook.key, note_id, *path);
  if (!note) {
    notebook.unreadable.insert(std::string(note_id));
    return std::unexpected(note.error());
  }
  // The notebook gets its own copy, so wiping the returned note leaves the one in memory intact.
  remember(notebook, std::string(note_id), *path, *note);
  return std::optional<Json>(std::move(*note));
}

// Uses its own stack, so deep nesting cannot exhaust the call stack. String values end up empty,
// so take what is needed from the note first; object keys are not touched.
void wipe_json_strings(Json& value) {
  std::vector<Json*> stack{&value};
  while (!stack.empty()) {
    Json* current = stack.back();
    stack.pop_back();
    if (current->is_string()) {
      auto& text = current->get_ref<std::string&>();
      // `clear` alone would only reset the length and leave the text in the buffer.
      secure_wipe(text.data(), text.size());
      text.clear();
    } else if (current->is_structured()) {
      for (auto& child : *current) stack.push_back(&child);
    }
  }
}

std::string redact_hashes(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && std::isxdigit(static_cast<unsigned char>(text[run]))) ++run;
    // A run of 64 or more hex digits becomes one "<sha>"; a run of 63 is kept as it is.
    if (run - i >= 64) {
      out += "<sha>";
    } else {
      out.append(text.substr(i, run - i));
    }
    if (run < text.size()) out.push_back(text[run]);
    i = run + 1;
  }
  return out;
}

std::string conflict_copy_id(std::string_view notebook_id, std::string_view note_id, std::string_view copy_bytes) {
  const std::string copy_hash = sha256_hex(copy_bytes);
  std::string input(crypto::labels::kConflictCopyPrefix);
  for (std::string_view part : {notebook_id, note_id, std::string_view(copy_hash)}) {
    // The zero byte after each part keeps "ab", "c" apart from "a", "bc".
    input.append(part);
    input.push_back('\0');
  }
  const Sha256Digest digest = sha256(input);
  std::array<uint8_t, 16> bytes{};
  std::copy_n(digest.begin(), 16, bytes.begin());
  // Sets the version 4 and variant bits of a UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
  // becomes 0xBF.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return uuid_hyphenated(bytes);
}

// "Plan" becomes "Plan (conflict copy)", a title already ending in the mark gets no second one,
// and an empty or missing title becomes the mark alone.
std::string conflict_copy_title(const Json& note) {
  const std::string* title = json_string_member(note, "title");
  std::string trimmed(trim_unicode_space(title ? std::string_view(*title) : std::string_view()));
  if (trimmed.ends_with(kConflictTitleMark)) return trimmed;
  return std::string(trim_unicode_space(trimmed + " " + std::string(kConflictTitleMark)));
}

bool is_note_conflict_copy(std::string_view name) { return is_conflict_copy_name(name); }

// An empty function switches the fault off.
void set_secure_listing_fault_for_testing(std::function<bool(std::string_view name)> fault) {
  std::lock_guard lock(g_fault_mutex);
  g_listing_fault = std::move(fault);
}

}  // namespace orvik
