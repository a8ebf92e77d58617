/*
 * Keeps past search queries as a JSON array in one file under the data directory, newest first.
 * Adding a query, or clearing a single one, loads the whole list, changes it in memory and writes
 * it back whole, all under history_lock. Listing takes no lock and relies on the file being
 * replaced atomically. Queries are matched by their lower-case form, but stored as typed apart
 * from outer white space.
 */
#include "search/history.hpp"

#include <cerrno>
#include <limits>
#include <mutex>
#include <unistd.h>

#include "query/words.hpp"
#include "util/fs.hpp"
#include "vault/atomic_write.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

// Serialises the read-change-write of adds and clears within the process; without it two adds
// at once each write their own list and one of the queries is lost.
std::mutex& history_lock() {
  static std::mutex m;
  return m;
}

// The entry's query in lower case, when it is an object with a text `q`.
std::optional<std::string> entry_key(const Json& entry) {
  // Entries of another shape get no key. An empty optional equals no string, so matching passes
  // over them.
  if (!entry.is_object()) return std::nullopt;
  auto q = entry.find("q");
  if (q == entry.end() || !q->is_string()) return std::nullopt;
  return lowercase_full(q->get_ref<const std::string&>());
}

std::expected<void, std::string> save_history(const std::filesystem::path& data_dir, std::vector<Json> entries) {
  auto text = render_pretty_json(Json(std::move(entries)));
  if (!text) return std::unexpected("search history: " + text.error());
  return write_file_atomic(search_history_path(data_dir), *text);
}

}  // namespace

std::filesystem::path search_history_path(const std::filesystem::path& data_dir) {
  return data_dir / "search-history.json";
}

std::vector<Json> load_search_history(const std::filesystem::path& data_dir) {
  auto bytes = read_file_bytes(search_history_path(data_dir));
  // A missing, unreadable or unparsable file, or one that holds no array, counts as an empty
  // history, and callers are not told which it was.
  if (!bytes) return {};
  auto parsed = parse_json_text(*bytes);
  if (!parsed || !parsed->is_array()) return {};
  return parsed->get<std::vector<Json>>();
}

Json list_search_history(const std::filesystem::path& data_dir, std::optional<int64_t> limit) {
  std::vector<Json> entries = load_search_history(data_dir);
  // A limit below 1 means no limit, as does one beyond the list's length: 5 with three entries
  // returns all three.
  if (limit && *limit >= 1 && static_cast<uint64_t>(*limit) <= entries.size()) entries.resize(*limit);
  return Json(std::move(entries));
}

std::expected<void, std::string> add_search_history(const std::filesystem::path& data_dir, std::string_view query,
                                                    int64_t now_ms) {
  std::string_view trimmed = trim_unicode_space(query);
  if (trimmed.empty()) return {};
  // The length is counted in code points, not bytes. Queries that are too long or blank are
  // skipped and still report success.
  if (utf8_to_u32(trimmed).size() > kSearchHistoryQueryMaxChars) return {};
  const std::string key = lowercase_full(trimmed);

  std::lock_guard lock(history_lock());
  std::vector<Json> entries = load_search_history(data_dir);
  int64_t count = 1;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (entry_key(*it) != key) continue;
    auto old = it->find("count");
    // A match without a usable integer count is taken as used once before, so this use makes 2.
    // Unsigned values above INT64_MAX are treated the same way, as they do not fit the signed
    // type.
    count = 2;
    if (old != it->end() && old->is_number_integer() &&
        !(old->is_number_unsigned() && old->get<uint64_t>() > INT64_MAX)) {
      int64_t n = old->get<int64_t>();
      // A count at the top of the range stays there rather than wrapping to a negative number.
      count = n == std::numeric_limits<int64_t>::max() ? n : n + 1;
    }
    // Erasing invalidates the iterator, so the loop must stop here.
    entries.erase(it);
    break;
  }
  // The newest spelling replaces the old one: adding "foo" when "Foo" has count 3 puts "foo" in
  // front with count 4.
  entries.insert(entries.begin(), Json{{"q", std::string(trimmed)}, {"at", now_ms}, {"count", count}});
  if (entries.size() > kSearchHistoryMax) entries.resize(kSearchHistoryMax);
  return save_history(data_dir, std::move(entries));
}

std::expected<void, std::string> clear_search_history(const std::filesystem::path& data_dir,
                                                      std::optional<std::string_view> query) {
  std::string key;
  // A query of nothing but white space leaves the key empty and so clears the whole history, just
  // as passing no query does.
  if (query) key = lowercase_full(trim_unicode_space(*query));

  std::lock_guard lock(history_lock());
  if (!key.empty()) {
    std::vector<Json> entries = load_search_history(data_dir);
    std::erase_if(entries, [&](const Json& entry) { return entry_key(entry) == key; });
    return save_history(data_dir, std::move(entries));
  }
  // A file that does not exist is already cleared, so ENOENT counts as success.
  if (::unlink(search_history_path(data_dir).c_str()) != 0 && errno != ENOENT)
    return std::unexpected("search history: " + io_error_text(errno));
  return {};
}

}  // namespace orvik
