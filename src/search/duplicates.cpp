#include "search/duplicates.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include "index/note_text.hpp"
#include "util/sqlite.hpp"
#include "query/words.hpp"
#include "util/digest.hpp"
#include "util/parallel.hpp"
#include "vault/paths.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

// One note that takes part, with the little the grouping needs: never the whole text.
struct DuplicatesCandidate {
  std::string id;
  std::string title;
  std::string prefix;  // the first kDuplicatePrefixChars characters of the normalised text
  std::optional<std::string> notebook;
  int64_t updated = 0;
  uint64_t chars = 0;
  std::string exact_key;
  std::string title_key;
};

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters (scalar values) of well-formed UTF-8.
uint64_t count_chars(std::string_view text) {
  return static_cast<uint64_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation_byte(c); }));
}

// The first `n` characters of well-formed UTF-8 (all of it when shorter).
std::string first_chars(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_continuation_byte(text[i])) continue;
    if (seen == n) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

std::expected<std::vector<std::string>, std::string> live_note_ids(VaultSession& vault) {
  constexpr std::string_view kLabel = "duplicates";
  return vault.with_reader([&](SqliteConnection& reader) -> std::expected<std::vector<std::string>, std::string> {
    auto stmt = reader.prepare("SELECT id FROM notes WHERE deleted_at IS NULL");
    if (!stmt) return std::unexpected(sql_error_text(kLabel, stmt.error()));
    std::vector<std::string> ids;
    for (;;) {
      auto row = stmt->step();
      // A listing cut short would answer with notes silently missing; the failure is the answer.
      if (!row) return std::unexpected(sql_error_text(kLabel, row.error()));
      if (!*row) return ids;
      if (sqlite3_column_type(stmt->handle(), 0) != SQLITE_TEXT) continue;
      if (auto id = stmt->column_text(0)) ids.push_back(std::move(*id));
    }
  });
}

// Notebook id -> name for the notebooks that have a name. The rows are the ones the notebook
// listing shows; only their names are needed here.
std::expected<std::unordered_map<std::string, std::string>, std::string> notebook_names(VaultSession& vault) {
  constexpr std::string_view kLabel = "notebooks";
  return vault.with_reader([&](SqliteConnection& reader) -> std::expected<std::unordered_map<std::string, std::string>, std::string> {
    auto stmt = reader.prepare("SELECT id, name FROM notebooks");
    if (!stmt) return std::unexpected(sql_error_text(kLabel, stmt.error()));
    std::unordered_map<std::string, std::string> names;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sql_error_text(kLabel, row.error()));
      if (!*row) return names;
      if (sqlite3_column_type(stmt->handle(), 0) != SQLITE_TEXT || sqlite3_column_type(stmt->handle(), 1) != SQLITE_TEXT)
        continue;
      names.insert_or_assign(stmt->column_text(0).value_or(""), stmt->column_text(1).value_or(""));
    }
  });
}

// The candidate of one note, or nothing when its file cannot be read or its text is too short.
std::optional<DuplicatesCandidate> read_candidate(const Path& vault_root, const std::string& id, uint64_t min_chars) {
  auto note = read_note_json(vault_root, id);
  if (!note) return std::nullopt;
  NoteIndexFields fields = doc_to_text(*note);
  std::string text = normalize_duplicate_text(fields.text);
  uint64_t chars = count_chars(text);
  if (chars < min_chars) return std::nullopt;
  DuplicatesCandidate c;
  c.id = id;
  c.prefix = first_chars(text, kDuplicatePrefixChars);
  c.notebook = std::move(fields.notebook);
  c.updated = fields.updated.value_or(0);
  c.chars = chars;
  c.exact_key = sha256_hex(text);
  c.title_key = normalize_duplicate_text(fields.title);
  c.title = std::move(fields.title);
  return c;
}

// Positions newest first; equal times keep their listing order.
void sort_newest_first(std::vector<size_t>& positions, const std::vector<DuplicatesCandidate>& candidates) {
  std::stable_sort(positions.begin(), positions.end(),
                   [&](size_t a, size_t b) { return candidates[a].updated > candidates[b].updated; });
}

bool lengths_close(uint64_t a, uint64_t b) {
  double lo = static_cast<double>(std::min(a, b));
  double hi = static_cast<double>(std::max(a, b));
  return lo / hi >= kSimilarLengthRatio;
}

}  // namespace

std::string normalize_duplicate_text(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  for (const auto& piece : split_white(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined += piece;
  }
  // Lower-casing never yields white space, so doing it once after the join is the same as doing it
  // piece by piece, and the lenient decoding leaves well-formed UTF-8 behind.
  return lowercase_full(joined);
}

uint64_t effective_min_chars(std::optional<uint64_t> min_chars) {
  return std::max(min_chars.value_or(kDefaultDuplicateChars), kMinDuplicateChars);
}

std::expected<DuplicateReport, std::string> find_duplicates(VaultSession& vault, uint64_t min_chars) {
  auto ids = live_note_ids(vault);
  if (!ids) return std::unexpected(ids.error());

  // Reading and normalising are independent per note and dominate the time; the results keep the
  // listing order, so the grouping below sees exactly what a sequential pass would.
  std::vector<std::optional<DuplicatesCandidate>> read(ids->size());
  parallel_for(ids->size(), [&](size_t i) { read[i] = read_candidate(vault.vault_root, (*ids)[i], min_chars); });

  std::vector<DuplicatesCandidate> candidates;
  std::map<std::string, std::vector<size_t>> exact_groups;  // ordered: groups come out by key in byte order
  std::map<std::string, std::vector<size_t>> title_groups;
  for (auto& slot : read) {
    if (!slot) continue;
    size_t pos = candidates.size();
    exact_groups[slot->exact_key].push_back(pos);
    if (!slot->title_key.empty()) title_groups[slot->title_key].push_back(pos);
    candidates.push_back(std::move(*slot));
  }
  read.clear();

  auto names = notebook_names(vault);
  if (!names) return std::unexpected(names.error());

  auto to_note = [&](size_t pos) {
    const DuplicatesCandidate& c = candidates[pos];
    DuplicateNote note{c.chars, c.id, "", c.title, c.updated};
    if (c.notebook)
      if (auto it = names->find(*c.notebook); it != names->end()) note.notebook = it->second;
    return note;
  };
  auto make_group = [&](const std::string& key, const std::vector<size_t>& positions) {
    DuplicateGroup group{candidates[positions.front()].chars, key, {}};
    for (size_t pos : positions) group.notes.push_back(to_note(pos));
    return group;
  };

  DuplicateReport report;
  report.scanned = candidates.size();

  std::vector<bool> taken(candidates.size(), false);
  for (auto& [key, positions] : exact_groups) {
    if (positions.size() < 2) continue;
    sort_newest_first(positions, candidates);
    for (size_t pos : positions) taken[pos] = true;
    report.exact.push_back(make_group(key, positions));
  }

  for (auto& [key, positions] : title_groups) {
    if (positions.size() < 2) continue;
    std::vector<size_t> left;
    for (size_t pos : positions)
      if (!taken[pos]) left.push_back(pos);
    if (left.size() < 2) continue;
    sort_newest_first(left, candidates);
    const DuplicatesCandidate& reference = candidates[left.front()];
    std::vector<size_t> kept{left.front()};
    for (size_t i = 1; i < left.size(); ++i) {
      const DuplicatesCandidate& c = candidates[left[i]];
      if (lengths_close(c.chars, reference.chars) && c.prefix == reference.prefix) kept.push_back(left[i]);
    }
    if (kept.size() >= 2) report.similar.push_back(make_group(key, kept));
  }
  return report;
}

OrderedJson duplicates_json(const DuplicateReport& report) {
  auto groups_json = [](const std::vector<DuplicateGroup>& groups, uint64_t& total) {
    OrderedJson out = OrderedJson::array();
    for (const auto& group : groups) {
      OrderedJson notes = OrderedJson::array();
      for (const auto& n : group.notes) {
        OrderedJson note = OrderedJson::object();
        note["chars"] = n.chars;
        note["id"] = n.id;
        note["notebook"] = n.notebook;
        note["title"] = n.title;
        note["updated"] = n.updated;
        notes.push_back(std::move(note));
      }
      total += group.notes.size();
      OrderedJson g = OrderedJson::object();
      g["chars"] = group.chars;
      g["key"] = group.key;
      g["notes"] = std::move(notes);
      out.push_back(std::move(g));
    }
    return out;
  };
  uint64_t exact_notes = 0;
  uint64_t similar_notes = 0;
  OrderedJson exact = groups_json(report.exact, exact_notes);
  OrderedJson similar = groups_json(report.similar, similar_notes);
  OrderedJson out = OrderedJson::object();
  out["exact"] = std::move(exact);
  out["exactNotes"] = exact_notes;
  out["scanned"] = report.scanned;
  out["similar"] = std::move(similar);
  out["similarNotes"] = similar_notes;
  return out;
}

}  // namespace orvik
