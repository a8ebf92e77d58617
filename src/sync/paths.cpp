/*
 * Decides by shape alone which vault paths may be synced and how they are ordered, and reads the
 * last synced state and the present stamp of a file. The path rules work on text and touch no
 * disk; is_syncable_path is the strict one, while path_class and note_id_of_path look only at the
 * parts they need and accept paths that it refuses. The lookups at the end answer a failure like
 * an absence, so a caller cannot tell the two apart.
 */
#include "sync/paths.hpp"

#include <sys/stat.h>

#include <vector>

#include "util/parallel.hpp"

namespace orvik {
namespace {

// The order is fixed by known_entry_of_row, which reads these columns by their offset, 0 for
// sha256 up to 4 for enc.
constexpr std::string_view kKnownColumns = "sha256, mtime, size, plain, enc";

// Keeps empty segments, so that "a//b" gives "a", "" and "b", and "a/" ends with an empty one;
// is_plain_segment then refuses them. The results are views into `path` and live no longer than
// its text.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool is_segment_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool is_plain_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > 255) return false;
  // One test refuses ".", ".." and every hidden name.
  if (segment.front() == '.') return false;
  if (segment.find(".tmp-") != std::string_view::npos) return false;
  for (char c : segment)
    if (!is_segment_byte(c)) return false;
  return true;
}

bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_record_file_dir(std::string_view first) {
  return first == "tags" || first == "notebooks" || first == "favorites" || first == "searches" ||
         first == "settings";
}

}  // namespace

bool is_syncable_path(std::string_view path) {
  // The only syncable path without a folder, accepted before the rule below that asks for at least
  // two segments.
  if (path == "vault.json") return true;
  if (path.size() > 1024) return false;
  auto segments = split_segments(path);
  if (segments.size() < 2) return false;
  for (auto segment : segments)
    if (!is_plain_segment(segment)) return false;
  const auto first = segments[0];
  if (first == "notes") {
    // The shard must be the first two characters of the id: notes/ab/abcd/note.json passes,
    // notes/ab/cdab/note.json does not. Any plain name ending in ".json" will do, not just
    // note.json.
    return segments.size() == 4 && segments[1].size() == 2 && segments[2].size() >= 2 &&
           segments[2].starts_with(segments[1]) && path.ends_with(".json");
  }
  if (first == "blobs") {
    if (segments.size() != 3 || segments[1].size() != 2 || segments[2].size() != 64) return false;
    for (char c : segments[2])
      if (!is_lower_hex_digit(c)) return false;
    // The digits were checked above, so this also proves that the shard is lower-case hex.
    return segments[2].starts_with(segments[1]);
  }
  if (is_record_file_dir(first)) {
    return segments.size() == 2 && segments[1].size() >= 5 && segments[1].ends_with(".json");
  }
  return false;
}

// Looks at prefixes only and does not validate: a path of no known kind falls into class 2
// together with the small records.
int path_class(std::string_view path) {
  if (path.starts_with("blobs/")) return 0;
  if (path == "vault.json") return 1;
  if (path.starts_with("notes/")) return 3;
  return 2;
}

bool is_note_json_path(std::string_view path) {
  return path.starts_with("notes/") && path.ends_with("/note.json") && split_segments(path).size() == 4;
}

std::optional<std::string> note_id_of_path(std::string_view path) {
  if (!path.starts_with("notes/")) return std::nullopt;
  // Six is the length of "notes/". From "notes/ab/abcd/note.json" the rest is "ab/abcd/note.json";
  // cutting through the next slash and then up to the following one leaves "abcd".
  auto rest = path.substr(6);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  rest = rest.substr(slash + 1);
  return std::string(rest.substr(0, rest.find('/')));
}

std::string attachment_server_path(std::string_view hash) {
  return "blobs/" + std::string(hash.substr(0, 2)) + "/" + std::string(hash);
}

std::optional<KnownEntry> known_entry_of_row(const SqliteStatement& stmt, int first) {
  auto* h = stmt.handle();
  // The types are tested first because SQLite converts silently: text in the size column would
  // otherwise read as a number. Only `plain` may be NULL, which becomes an empty optional.
  if (sqlite3_column_type(h, first) != SQLITE_TEXT || sqlite3_column_type(h, first + 1) != SQLITE_INTEGER ||
      sqlite3_column_type(h, first + 2) != SQLITE_INTEGER || sqlite3_column_type(h, first + 4) != SQLITE_INTEGER)
    return std::nullopt;
  int plain_type = sqlite3_column_type(h, first + 3);
  if (plain_type != SQLITE_TEXT && plain_type != SQLITE_NULL) return std::nullopt;
  KnownEntry entry;
  entry.sha256 = *stmt.column_text(first);
  entry.mtime = stmt.column_int64(first + 1);
  entry.size = stmt.column_int64(first + 2);
  entry.plain = stmt.column_text(first + 3);
  entry.enc = stmt.column_int64(first + 4) != 0;
  return entry;
}

std::optional<KnownEntry> known_entry(SqliteConnection& db, std::string_view path) {
  static const std::string sql = "SELECT " + std::string(kKnownColumns) + " FROM known WHERE path=?";
  auto stmt = db.cached(sql);
  if (!stmt) return std::nullopt;
  (*stmt)->bind_text(1, path);
  auto row = (*stmt)->step();
  if (!row || !*row) return std::nullopt;
  return known_entry_of_row(**stmt, 0);
}

bool note_file_exists(const Path& vault, std::string_view id) {
  auto dir = note_dir(vault, id);
  if (!dir) return false;
  std::error_code ec;
  // The error_code form does not throw; a folder that cannot be looked into counts as having no
  // note file.
  return std::filesystem::exists(*dir / "note.json", ec);
}

std::vector<std::string> ids_without_note_file(const Path& vault, const std::vector<std::string>& ids) {
  // Bytes rather than vector<bool>, whose elements share words: the parallel tasks each write
  // their own element, and with packed bits neighbouring writes would race.
  std::vector<char> has_file(ids.size(), 0);
  parallel_for(ids.size(), [&](size_t i) { has_file[i] = note_file_exists(vault, ids[i]); });
  std::vector<std::string> out;
  for (size_t i = 0; i < ids.size(); ++i)
    if (!has_file[i]) out.push_back(ids[i]);
  return out;
}

std::optional<SyncFileStamp> file_stamp(const Path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file gets the stamp of its target.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds and nanoseconds become one number: 12 s and 5 ns give 12000000005.
  return SyncFileStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                       static_cast<int64_t>(st.st_size)};
}

}  // namespace orvik
