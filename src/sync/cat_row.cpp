#include "sync/cat_row.hpp"

#include <future>

#include <fmt/format.h>

#include "util/strict_json.hpp"
#include "util/json_types.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

constexpr const char* kCatRowFields[] = {"id",      "notebook", "title", "snippet",    "tags",    "created",
                                   "updated", "deleted_at", "thumb", "size_bytes", "removed", "blobs"};
constexpr size_t kFieldCount = 12;
constexpr size_t kRequiredInArray = 9;  // through `thumb`

template <typename T>
std::expected<void, std::string> assign(std::expected<T, std::string> read, T& into) {
  if (!read) return std::unexpected(read.error());
  into = std::move(*read);
  return {};
}

std::expected<std::vector<std::string>, std::string> cat_row_read_tags(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type_text(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& tag : v) {
    auto text = read_strict_text(tag);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

std::expected<std::map<std::string, std::string>, std::string> read_blobs(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type_text(v, "a map"));
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto text = read_strict_text(it.value());
    if (!text) return std::unexpected(text.error());
    out.emplace(it.key(), std::move(*text));
  }
  return out;
}

std::expected<void, std::string> read_field(size_t index, const Json& v, CatRow& out) {
  switch (index) {
    case 0: return assign(read_strict_text(v), out.id);
    case 1: return assign(read_strict_opt_text(v), out.notebook);
    case 2: return assign(read_strict_text(v), out.title);
    case 3: return assign(read_strict_text(v), out.snippet);
    case 4: return assign(cat_row_read_tags(v), out.tags);
    case 5: return assign(read_strict_opt_i64(v), out.created);
    case 6: return assign(read_strict_opt_i64(v), out.updated);
    case 7: return assign(read_strict_opt_i64(v), out.deleted_at);
    case 8: return assign(read_strict_opt_text(v), out.thumb);
    case 9: return assign(read_strict_i64(v), out.size_bytes);
    case 10: return assign(read_strict_bool(v), out.removed);
    default: return assign(read_blobs(v), out.blobs);
  }
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::expected<CatRow, std::string> read_cat_row(const Json& value, const std::optional<std::string>& duplicate_key) {
  CatRow out;
  if (value.is_object()) {
    if (duplicate_key) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate_key));
    bool has_id = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (size_t i = 0; i < kFieldCount; ++i) {
        if (it.key() != kCatRowFields[i]) continue;
        has_id = has_id || i == 0;
        if (auto r = read_field(i, it.value(), out); !r) return std::unexpected(r.error());
      }
    }
    if (!has_id) return std::unexpected("missing field `id`");
    return out;
  }
  if (value.is_array()) {
    if (value.size() < kRequiredInArray)
      return std::unexpected(fmt::format("invalid length {}, expected struct CatRow with 12 elements", value.size()));
    if (value.size() > kFieldCount)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    for (size_t i = 0; i < value.size(); ++i)
      if (auto r = read_field(i, value[i], out); !r) return std::unexpected(r.error());
    return out;
  }
  return std::unexpected(invalid_type_text(value, "struct CatRow"));
}

std::expected<CatRow, std::string> parse_cat_row(std::string_view text) {
  auto duplicates = find_duplicate_keys(text, "");
  auto parsed = parse_json_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!duplicates) return std::unexpected("invalid JSON");
  auto dup = duplicates->find(0);
  return read_cat_row(*parsed, dup == duplicates->end() ? std::nullopt : std::optional<std::string>(dup->second));
}

std::expected<std::string, std::string> catalog_file_text(const CatRow& row) {
  Json blobs = Json::object();
  for (const auto& [plain, server] : row.blobs) blobs[plain] = server;
  // Json keeps its keys sorted, so the text has them in byte order.
  const Json value{{"blobs", std::move(blobs)},
                   {"created", optional_json(row.created)},
                   {"deleted_at", optional_json(row.deleted_at)},
                   {"id", row.id},
                   {"notebook", optional_json(row.notebook)},
                   {"size_bytes", row.size_bytes},
                   {"snippet", row.snippet},
                   {"tags", row.tags},
                   {"thumb", optional_json(row.thumb)},
                   {"title", row.title},
                   {"updated", optional_json(row.updated)}};
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string catalog_tags_text(const std::vector<std::string>& tags) {
  // Invalid UTF-8 is replaced rather than refused: the text only has to read back as a list.
  return Json(tags).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> catalog_path_id(std::string_view path) {
  constexpr std::string_view kPrefix = "catalog/";
  constexpr std::string_view kSuffix = ".json";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix) || path.size() < kPrefix.size() + kSuffix.size())
    return std::nullopt;
  std::string_view id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  if (!is_record_id(id)) return std::nullopt;
  return std::string(id);
}

std::string catalog_path(std::string_view id) { return fmt::format("catalog/{}.json", id); }

std::expected<void, std::string> write_catalog_row(SqliteConnection& db, const CatRow& row) {
  if (row.removed) {
    auto stmt = db.cached("DELETE FROM catalog WHERE id=?");
    if (!stmt) return std::unexpected(stmt.error().message);
    (*stmt)->bind_text(1, row.id);
    if (auto done = (*stmt)->run(); !done) return std::unexpected(done.error().message);
    return {};
  }
  auto stmt = db.cached(
      "INSERT OR REPLACE INTO catalog(id,notebook,title,snippet,tags,created,updated,deleted_at,thumb,size_bytes) "
      "VALUES(?,?,?,?,?,?,?,?,?,?)");
  if (!stmt) return std::unexpected(stmt.error().message);
  SqliteStatement& s = **stmt;
  s.bind_text(1, row.id)
      .bind_opt_text(2, row.notebook)
      .bind_text(3, row.title)
      .bind_text(4, row.snippet)
      .bind_text(5, catalog_tags_text(row.tags))
      .bind_opt_int64(6, row.created)
      .bind_opt_int64(7, row.updated)
      .bind_opt_int64(8, row.deleted_at)
      .bind_opt_text(9, row.thumb)
      .bind_int64(10, row.size_bytes);
  if (auto done = s.run(); !done) return std::unexpected(done.error().message);
  return {};
}

std::expected<CatalogPage, SyncError> read_catalog_page(std::string_view body) {
  // The two readings of a page of every note take about as long each: side by side.
  auto finding = std::async(std::launch::async, [body] { return find_duplicate_keys(body, "rows"); });
  auto parsed = parse_json_text(body);
  auto duplicates = finding.get();
  if (!parsed) return std::unexpected(SyncError::offline("answer cut short: " + parsed.error()));
  if (!duplicates) return std::unexpected(SyncError::offline("answer cut short: invalid JSON"));
  const Json& page = *parsed;
  auto fail = [](const std::string& reason) { return std::unexpected(SyncError::offline("catalog: " + reason)); };
  if (!page.is_object()) return fail(invalid_type_text(page, "struct CatalogPage"));
  auto rows = page.find("rows");
  if (rows == page.end()) return fail("missing field `rows`");
  if (!rows->is_array()) return fail(invalid_type_text(*rows, "a sequence"));
  CatalogPage out;
  out.rows.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    auto dup = duplicates->find(i);
    auto row = read_cat_row((*rows)[i], dup == duplicates->end() ? std::nullopt : std::optional<std::string>(dup->second));
    if (!row) return fail(row.error());
    out.rows.push_back(std::move(*row));
  }
  if (auto next = page.find("next"); next != page.end()) {
    if (auto n = read_strict_i64(*next)) out.next = *n;
  }
  auto more = page.find("more");
  out.more = more != page.end() && more->is_boolean() && more->get<bool>();
  return out;
}

}  // namespace orvik
