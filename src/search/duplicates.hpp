// The duplicates finder: groups of live notes whose texts are the same once case and spacing are set
// aside (exact groups), and groups of notes with the same title whose texts begin alike and have
// nearly the same length (similar groups). It reports and changes nothing.
//
// One pass over the notes: each note file is read once and leaves a small record (its first
// characters, not its text). Exact groups come from a digest of the normalised text; similar notes
// are compared only within one title group, against that group's newest note.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace orvik {

struct VaultSession;

// The text cut at Unicode white space, empty pieces dropped, every character lower-cased (full
// mapping), the pieces joined by single spaces.
std::string normalize_duplicate_text(std::string_view text);

// Notes shorter than this many characters of normalised text take no part by default; a smaller
// request is raised to kMinDuplicateChars.
inline constexpr uint64_t kDefaultDuplicateChars = 80;
inline constexpr uint64_t kMinDuplicateChars = 20;
// How many leading characters of normalised text similar notes must share.
inline constexpr size_t kDuplicatePrefixChars = 60;
// The least ratio of the shorter to the longer text in a similar group.
inline constexpr double kSimilarLengthRatio = 0.9;

// The effective minimum length of the command's `minChars`.
uint64_t effective_min_chars(std::optional<uint64_t> min_chars);

struct DuplicateNote {
  uint64_t chars = 0;
  std::string id;
  std::string notebook;  // the notebook's name; empty when it has none or none is known
  std::string title;
  int64_t updated = 0;
};

struct DuplicateGroup {
  uint64_t chars = 0;  // that of the group's first note
  std::string key;     // the exact key (hex SHA-256 of the normalised text) or the title key
  std::vector<DuplicateNote> notes;  // at least two, newest first
};

struct DuplicateReport {
  std::vector<DuplicateGroup> exact;
  std::vector<DuplicateGroup> similar;
  uint64_t scanned = 0;  // notes that were read and long enough
};

// The whole search for notes whose normalised text has at least `min_chars` characters (the caller
// applies effective_min_chars). Takes `read_lock` only to list the note ids and again to read the
// notebook names; note files are read with no lock held (writers replace them atomically). A note
// that cannot be read is left out silently. Errors: "duplicates: <database error>",
// "notebooks: <database error>". Blocking.
std::expected<DuplicateReport, std::string> find_duplicates(VaultSession& vault, uint64_t min_chars);

// The command answer {exact, exactNotes, scanned, similar, similarNotes}, groups as
// {chars, key, notes} and notes as {chars, id, notebook, title, updated}.
OrderedJson duplicates_json(const DuplicateReport& report);

}  // namespace orvik
