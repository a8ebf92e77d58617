/*
 * Finds files and folders whose names mark them as conflict copies, reads a device and time from
 * those names, and removes settled copies. The vault-wide scan feeds the narrower list of note
 * copies, whose note id and file path are what the two settling functions take. Retiring writes
 * the copy's bytes to history before deleting it; discarding deletes first and then cleans up
 * attachments. Both report the deletion to the journal only once it has succeeded. No state is
 * kept between calls except the position inside a lazy folder listing.
 */
#include "merge/conflict_copies.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>

#include "notelock/scrub.hpp"
#include "util/civil_time.hpp"
#include "util/decimal.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"
#include "vault/blobs.hpp"
#include "vault/journal.hpp"
#include "vault/note_record.hpp"

namespace orvik {
namespace fs = std::filesystem;

namespace {

// The three lengths are 19, 14 and 5 characters, which is where the minimum name lengths 24 and 19
// in conflict_copy_origin come from. Neither prefix begins with the other, so a name can match
// just one of them.
constexpr std::string_view kSyncConflictPrefix = "note.sync-conflict-";
constexpr std::string_view kConflictPrefix = "note.conflict-";
constexpr std::string_view kJsonSuffix = ".json";

// Text without a slash comes back whole, and text ending in a slash gives an empty name.
std::string last_component(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Checks nothing itself: the caller must have made sure that both positions exist and hold digits.
// "07" gives 7.
unsigned two_digits(std::string_view s, size_t at) { return static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0')); }

// "%Y%m%d%H%M%S" read as fourteen digits: the wall-clock time as seconds counted as if it were UTC,
// or nothing for text that does not fit or a date or time that does not exist on any calendar.
std::optional<int64_t> parse_wall_clock(std::string_view s) {
  // Length and digits are checked first because two_digits relies on both.
  if (s.size() != 14 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int64_t year = two_digits(s, 0) * 100 + two_digits(s, 2);
  const unsigned month = two_digits(s, 4), day = two_digits(s, 6);
  const unsigned hour = two_digits(s, 8), minute = two_digits(s, 10), second = two_digits(s, 12);
  // The month is tested before days_in_month is asked about it. 30 February stops here.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // For example, "19700102000001" is one day and one second: 1 * 86400 + 1 = 86401.
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// Entries directly below the vault root that hold no copies to report: the encrypted notebooks, the
// attachment store, and hidden folders (those of folder-sync tools among them).
bool skipped_at_top(const std::string& name) { return name == "secure" || name == "blobs" || name.starts_with("."); }

}  // namespace

// Moves on at the start of a call, not after finding a copy, so the entry behind a returned copy
// stays unread until it is asked for. started_ keeps the first call from stepping over the entry
// the listing already stands on.
std::optional<FolderCopy> FolderConflictCopies::next() {
  const fs::directory_iterator end;
  while (listing_ != end) {
    if (started_) {
      std::error_code ec;
      listing_.increment(ec);
      if (ec) {
        // A broken listing cannot be continued.
        listing_ = end;
        return std::nullopt;
      }
      if (listing_ == end) return std::nullopt;
    }
    started_ = true;
    const Path& path = listing_->path();
    std::string name = utf8_lossy(path.filename().native());
    if (!is_conflict_copy_name(name)) continue;
    // A name without a dot is its own stem, since substr then takes everything;
    // "note.conflict-pc-5.json" gives "note".
    size_t dot = name.find('.');
    return FolderCopy{path, name.substr(0, dot)};
  }
  return std::nullopt;
}

FolderConflictCopies folder_conflict_copies(fs::directory_iterator listing) {
  return FolderConflictCopies(std::move(listing));
}

// Cuts the path at its first three slashes and leaves whatever follows the fourth part's own slash
// unread. "notes/ab/<id>/x/y" belongs to <id>, while "notes/ab/<id>" has three parts and belongs
// to no note, so the note's folder itself is not counted as one of its copies.
std::optional<std::string> conflict_copy_note_id(std::string_view rel_path) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = rel_path.find('/', start);
    parts.push_back(rel_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos || parts.size() == 4) break;
    start = slash + 1;
  }
  if (parts.size() < 4 || parts[0] != "notes" || !is_record_id(parts[2])) return std::nullopt;
  return std::string(parts[2]);
}

// Walks the tree with its own stack instead of recursion. The order of the visits does not matter,
// because the result is sorted at the end.
std::vector<ConflictCopy> scan_conflict_copies(const Path& vault) {
  std::vector<ConflictCopy> found;
  // Folders still to list, each with its path relative to the root as "/"-separated text.
  std::vector<std::pair<Path, std::string>> pending = {{vault, ""}};
  while (!pending.empty()) {
    // Moved out before the pop, since folders pushed below may reallocate the stack and a
    // reference into it would dangle.
    auto [folder, rel_folder] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator listing(folder, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; listing != end; listing.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *listing;
      std::string name = utf8_lossy(entry.path().filename().native());
      if (rel_folder.empty() && skipped_at_top(name)) continue;
      std::error_code type_ec;
      // The type of the entry itself, not of a link's target: a link to a folder is not entered,
      // which also rules out endless loops, yet a link with a copy's name is still reported.
      const bool is_folder = entry.symlink_status(type_ec).type() == fs::file_type::directory;
      if (type_ec) continue;
      // Concerns folders alone; a plain file of this name goes on to the name test.
      if (is_folder && name == "history") continue;
      std::string rel = rel_folder.empty() ? name : rel_folder + "/" + name;
      if (is_conflict_copy_name(name)) {
        std::string rel_slashed = rel;
        // Backslashes count as separators for finding the note id only; the reported path keeps
        // them.
        std::replace(rel_slashed.begin(), rel_slashed.end(), '\\', '/');
        found.push_back(ConflictCopy{utf8_lossy(entry.path().native()), conflict_copy_note_id(rel_slashed), entry.path()});
      }
      // Comes last because it moves `rel` away. A folder already reported as a copy is pushed as
      // well.
      if (is_folder) pending.emplace_back(entry.path(), std::move(rel));
    }
  }
  // Two different file names can share one text once their invalid bytes are replaced; the note id
  // then decides, and after that the order in which they were found.
  std::stable_sort(found.begin(), found.end(), [](const ConflictCopy& a, const ConflictCopy& b) {
    if (a.path != b.path) return a.path < b.path;  // std::string compares bytes as unsigned char
    return !a.note_id.has_value() && b.note_id.has_value();
  });
  return found;
}

std::vector<ConflictCopy> note_conflict_copies(const Path& vault) {
  std::vector<ConflictCopy> copies;
  for (auto& copy : scan_conflict_copies(vault)) {
    if (!copy.note_id) continue;
    std::string name = last_component(copy.path);
    // A "note.conflict-" name passes without ".json" too; conflict_copy_origin then tells neither
    // device nor time for it.
    if (name.starts_with(kConflictPrefix) || (name.starts_with(kSyncConflictPrefix) && name.ends_with(kJsonSuffix)))
      copies.push_back(std::move(copy));
  }
  return copies;
}

ConflictOrigin conflict_copy_origin(std::string_view copy_path) {
  const std::string name = last_component(copy_path);
  std::string_view n = name;
  if (n.size() >= 24 && n.starts_with(kSyncConflictPrefix) && n.ends_with(kJsonSuffix)) {
    std::string_view middle = n.substr(kSyncConflictPrefix.size(), n.size() - kSyncConflictPrefix.size() - kJsonSuffix.size());
    std::string_view parts[3];
    size_t count = 0;
    // Cuts at the first two dashes only, so the device may contain dashes: "20240102-030405-my-pc"
    // gives "20240102", "030405" and "my-pc".
    while (count < 2) {
      size_t dash = middle.find('-');
      if (dash == std::string_view::npos) break;
      parts[count++] = middle.substr(0, dash);
      middle.remove_prefix(dash + 1);
    }
    parts[count++] = middle;
    ConflictOrigin origin;
    origin.device = count == 3 ? std::string(parts[2]) : std::string();
    const std::string stamp = std::string(parts[0]) + (count >= 2 ? std::string(parts[1]) : std::string());
    if (auto wall = parse_wall_clock(stamp)) {
      // The range is checked before multiplying, as seconds turned into milliseconds could
      // overflow. When the time fails, `at` stays 0 but the device is kept.
      if (auto t = earliest_local_instant(*wall); t && *t <= INT64_MAX / 1000 && *t >= INT64_MIN / 1000) origin.at = *t * 1000;
    }
    return origin;
  }
  if (n.size() >= 19 && n.starts_with(kConflictPrefix) && n.ends_with(kJsonSuffix)) {
    std::string_view middle = n.substr(kConflictPrefix.size(), n.size() - kConflictPrefix.size() - kJsonSuffix.size());
    // Searched from the end, because the device may contain dashes: "my-pc-1700000000000" gives
    // "my-pc" and 1700000000000.
    size_t dash = middle.rfind('-');
    if (dash == std::string_view::npos) return ConflictOrigin{std::string(middle), 0};
    return ConflictOrigin{std::string(middle.substr(0, dash)), parse_signed_decimal(middle.substr(dash + 1)).value_or(0)};
  }
  return ConflictOrigin{};
}

std::expected<void, std::string> retire_conflict_copy(const Path& vault, std::string_view note_id, const Path& copy) {
  const std::string shown = utf8_lossy(copy.native());
  auto bytes = read_file_bytes(copy);
  if (!bytes) return std::unexpected("read " + shown + ": " + bytes.error());

  // The bytes as they are: a copy that starts with a byte-order mark is no JSON here, and its
  // number comes from its name.
  int64_t n = 0;
  if (!bytes->starts_with("\xEF\xBB\xBF")) {
    if (auto value = parse_json_text(*bytes); value && value->is_object()) {
      if (const Json* updated = json_member(*value, "updated")) {
        if (auto v = json_int64(*updated); v && *v >= 1) n = *v;
      }
    }
  }
  // 0 means that the content gave no usable number. A name without a time also gives 0, which is
  // raised to 1.
  if (n == 0) n = std::max<int64_t>(conflict_copy_origin(copy.native()).at, 1);

  auto dir = note_dir(vault, note_id);
  if (!dir) return std::unexpected(dir.error());
  // Must come before the deletion: if the write fails, the copy is still the place where these
  // bytes are kept.
  if (auto slot = write_history_slot(*dir / "history", n, *bytes); !slot) return std::unexpected(slot.error());

  if (::unlink(copy.c_str()) != 0) return std::unexpected("remove " + shown + ": " + io_error_text(errno));
  journal_changed_path(copy);
  return {};
}

// Drops invalid and repeated names, then looks up the rest in a single call. With a, b, a given
// and b still in use, the answer is a.
std::vector<std::string> unreferenced_blob_names(const Path& vault, const std::vector<std::string>& names) {
  std::vector<std::string> valid;
  std::set<std::string> seen;
  for (const auto& name : names)
    if (is_blob_name(name) && seen.insert(name).second) valid.push_back(name);
  // Spares the search through the vault when there is nothing to look for.
  if (valid.empty()) return {};
  const std::set<std::string> in_use = list_note_folder_files(vault, valid);
  std::vector<std::string> out;
  for (auto& name : valid)
    if (!in_use.contains(name)) out.push_back(std::move(name));
  return out;
}

std::expected<void, std::string> discard_conflict_copy(const Path& vault, std::string_view note_id, const Path& copy,
                                                       const Json& copy_record, const Json& kept_record) {
  // The copy goes first, so that its own references cannot count as remaining uses when
  // unreferenced_blob_names looks below.
  if (::unlink(copy.c_str()) != 0) return std::unexpected("remove " + utf8_lossy(copy.native()) + ": " + io_error_text(errno));
  journal_changed_path(copy);

  const std::vector<std::string> kept_refs = note_blob_refs(kept_record);
  const std::set<std::string> kept(kept_refs.begin(), kept_refs.end());
  std::vector<std::string> discarded;
  // If the copy uses a and b and the kept note uses b and c, only a is discarded.
  for (auto& name : note_blob_refs(copy_record))
    if (!kept.contains(name)) discarded.push_back(std::move(name));

  // The copy's own lock decides, not the kept note's, because it is the copy's attachments that
  // are being removed.
  const Json* lock = json_member(copy_record, "locked");
  if (lock && lock->is_object()) {
    scrub_plaintext_copies(vault, {}, unreferenced_blob_names(vault, discarded), note_id);
  } else {
    scrub_plaintext_copies(vault, discarded, {}, note_id);
    purge_stversions_copies(vault, note_id, discarded);
  }
  return {};
}

}  // namespace orvik
