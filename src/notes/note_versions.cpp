/*
 * Lists, reads and restores the earlier records kept in a note's history folder. File names are
 * the only catalogue: version_number_of turns a name into a number, and version_path turns the
 * number back into a path. Listing and reading both test for a lock on the current note before
 * they serve anything. A restore copies only content members onto the current record and hands the
 * result to save_note, which does the writing and indexing.
 */
#include "notes/note_versions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "index/note_text.hpp"
#include "notes/note_edit.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"
#include "vault/folder_checks.hpp"
#include "vault/session.hpp"
#include "notes/note_save.hpp"
#include "vault/writers.hpp"

namespace orvik {
namespace {

constexpr std::string_view kNoteVersionsExtension = ".json";

// The members that make up a version's content; everything else (id, notebook, created, pinned,
// trash state, lock) belongs to the note as it is now.
constexpr const char* kContentKeys[] = {"title", "doc", "resources", "tags", "source", "evernote"};

// The number is written in plain decimal with a minus sign when negative, so 1700 gives
// history/1700.json and -5 gives history/-5.json.
Path version_path(const Path& note_folder, int64_t at) {
  return note_folder / "history" / (std::to_string(at) + std::string(kNoteVersionsExtension));
}

VersionEntry describe_version(const Path& path, int64_t at) {
  VersionEntry entry;
  entry.at = at;
  struct stat st{};
  // The size comes from the file status and not from the parsed record, so a version that does not
  // parse is still listed with its length.
  if (::stat(path.c_str(), &st) == 0) entry.size = static_cast<uint64_t>(st.st_size);
  auto record = read_json_file(path);
  if (!record) return entry;
  if (const std::string* title = json_string_member(*record, "title")) entry.title = *title;
  entry.snippet = normalize_whitespace(doc_to_text(*record).text);
  return entry;
}

// A locked note keeps no earlier versions: any still on disk are plaintext a lock's scrub has not
// removed yet (a crash in between), and are never served.
bool is_locked_note(const Path& vault, std::string_view id) {
  // Asks about the note as it is stored now, not about the version: one lock on the current record
  // hides the whole history.
  auto stored = read_stored_note(vault, id);
  if (!stored || !*stored) return false;
  const Json* locked = json_member(**stored, "locked");
  return locked && locked->is_object();
}

}  // namespace

OrderedJson version_entry_json(const VersionEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["at"] = entry.at;
  out["size"] = entry.size;
  out["snippet"] = entry.snippet;
  out["title"] = entry.title;
  return out;
}

std::optional<int64_t> version_number_of(std::string_view file_name) {
  // The name must be longer than the extension, so ".json" alone is refused and the stem has a
  // first character to look at below.
  if (file_name.size() <= kNoteVersionsExtension.size() || !file_name.ends_with(kNoteVersionsExtension)) return std::nullopt;
  std::string_view stem = file_name.substr(0, file_name.size() - kNoteVersionsExtension.size());
  bool negative = false;
  // One sign is taken off before the digit test, so "-12.json" gives -12 and "+12.json" gives 12,
  // while "--12.json" fails. The plus must not come back, as from_chars does not accept one.
  if (stem.front() == '+' || stem.front() == '-') {
    negative = stem.front() == '-';
    stem.remove_prefix(1);
  }
  if (stem.empty() || !std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parsed with its sign, so that the most negative number is in range too.
  std::string digits = negative ? "-" + std::string(stem) : std::string(stem);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Digits alone do not prove the range: "9223372036854775808.json" is one too large and gives
  // nothing, while the same digits after a minus are the smallest int64_t and pass.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::expected<std::vector<VersionEntry>, std::string> list_note_versions(const Path& vault, std::string_view id) {
  auto dir = note_dir(vault, id);
  if (!dir) return std::unexpected(dir.error());

  if (auto real = check_real_folder(*dir / "history"); !real) return std::unexpected(real.error());
  if (is_locked_note(vault, id)) return std::vector<VersionEntry>();
  std::vector<int64_t> numbers;
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir / "history", ec);
  // A folder that cannot be opened, an absent one included, gives an empty list and not an error.
  if (ec) return std::vector<VersionEntry>();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A failure in mid-walk ends it, and the versions found up to then are still listed.
    if (ec) break;
    // Names that are not version numbers are passed over, so stray files in the folder do no harm
    // to the listing.
    std::string name = utf8_lossy(it->path().filename().native());
    if (auto n = version_number_of(name)) numbers.push_back(*n);
  }
  std::stable_sort(numbers.begin(), numbers.end());

  std::vector<VersionEntry> entries;
  entries.reserve(numbers.size());
  // Sorted upwards, then walked from the back to put the largest number first. Each version is
  // opened and parsed here, so the cost grows with the length of the history.
  for (auto n = numbers.rbegin(); n != numbers.rend(); ++n) {
    entries.push_back(describe_version(version_path(*dir, *n), *n));
  }
  return entries;
}

std::expected<Json, std::string> read_version(const Path& vault, std::string_view id, int64_t at) {
  auto dir = note_dir(vault, id);
  if (!dir) return std::unexpected(dir.error());
  if (auto real = check_real_folder(*dir / "history"); !real) return std::unexpected(real.error());
  if (is_locked_note(vault, id)) {
    // Worded like the failed read of a missing file, so a caller does not learn from it that a
    // file may still be there.
    return std::unexpected("version " + std::to_string(at) + ": reading " + version_path(*dir, at).string() + ": " +
                           io_error_text(ENOENT));
  }
  auto record = read_json_file(version_path(*dir, at));
  if (!record) return std::unexpected("version " + std::to_string(at) + ": " + record.error());
  return record;
}

std::expected<Json, std::string> restore_version(VaultSession& vault, std::string_view id, int64_t at) {
  auto version = read_version(vault.vault_root, id, at);
  if (!version) return version;
  // The current record is the base, so the id, notebook, pin and trash state stay as they are now
  // and do not return to what they were at that version.
  auto current = read_note_for_edit(vault.vault_root, id);
  if (!current) return current;

  // A version that is no object, or an empty one, has no members to copy, so each content key is
  // removed from the current record.
  const bool has_content = version->is_object() && !version->empty();
  for (const char* key : kContentKeys) {
    auto found = has_content ? version->find(key) : version->end();
    if (has_content && found != version->end()) {
      (*current)[key] = *found;
    } else {
      // Removing the key keeps content of two versions from mixing: restoring a version with only
      // `title` and `doc` onto a note with `tags` leaves the note without tags.
      current->erase(key);
    }
  }
  // Going through save_note applies its routing and refusals to a restore as well.
  return save_note(vault, std::move(*current));
}

}  // namespace orvik
