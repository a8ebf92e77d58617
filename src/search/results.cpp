#include "search/results.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "query/compiler.hpp"
#include "util/utf8.hpp"

namespace orvik {
namespace {

constexpr std::string_view kRelevancePrefix =
    "WITH r AS MATERIALIZED (SELECT rowid AS rid, bm25(notes_fts, 0.0, 10.0, 1.0, 5.0, 2.0, 2.0, 1.0) AS score\n"
    "                   FROM notes_fts WHERE notes_fts MATCH ?)";

constexpr std::string_view kPageSql =
    "{} SELECT n.id, n.title, n.notebook, nb.name, n.created, n.updated, n.snippet, n.thumb, n.deleted_at,\n"
    "           (SELECT group_concat(t.name, char(31)) FROM note_tags nt JOIN tags t ON t.id = nt.tag_id\n"
    "             WHERE nt.note_id = n.id), n.rel_path IS NULL, n.pinned, n.locked\n"
    "         FROM notes n LEFT JOIN notebooks nb ON nb.id = n.notebook {}\n"
    "         WHERE {} ORDER BY {} LIMIT ? OFFSET ?";

std::optional<int64_t> opt_int(const SqliteStatement& stmt, int column) {
  if (stmt.column_is_null(column)) return std::nullopt;
  return stmt.column_int64(column);
}

// Texts go into JSON answers, which must be valid UTF-8; the indexer stores valid text, so this
// changes nothing unless the index file was damaged.
std::optional<std::string> opt_text(const SqliteStatement& stmt, int column) {
  auto text = stmt.column_text(column);
  if (!text) return std::nullopt;
  return utf8_lossy(*text);
}

template <typename T>
Json opt_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Reads column 0 of every row as text. Errors carry `label`.
std::expected<void, std::string> collect_ids(SqliteStatement& stmt, std::string_view label,
                                             std::vector<std::string>& out) {
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(sql_error_text(label, row.error()));
    if (!*row) return {};
    out.push_back(opt_text(stmt, 0).value_or(""));
  }
}

}  // namespace

OrderBy order_by_sql(const SearchCondition& condition, std::string_view sort, bool desc) {
  std::string_view dir = desc ? "DESC" : "ASC";
  OrderBy out;
  if (sort == "relevance" && condition.match_text) {
    out.extra.emplace_back(*condition.match_text);
    out.prefix = std::string(kRelevancePrefix);
    out.join = condition.match_optional ? "LEFT JOIN r ON r.rid = n.rowid" : "JOIN r ON r.rid = n.rowid";
    out.order = "r.score IS NULL, r.score ASC, n.updated DESC, n.id";
    return out;
  }
  std::string body;
  if (sort == "title") {
    body = fmt::format("n.title COLLATE UNICASE {}, n.updated DESC, n.id", dir);
  } else if (sort == "created") {
    body = fmt::format("n.created {}, n.id", dir);
  } else if (sort == "relevance") {
    body = "n.updated DESC, n.id";
  } else {
    body = fmt::format("n.updated {}, n.id", dir);
  }
  out.order = "n.pinned DESC, " + body;
  return out;
}

std::vector<std::string> split_tag_names(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t cut = text.find('\x1f', start);
    out.emplace_back(text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return out;
}

SearchItem read_search_item(const SqliteStatement& stmt) {
  SearchItem item;
  item.id = opt_text(stmt, 0).value_or("");
  item.title = opt_text(stmt, 1).value_or("");
  item.notebook = opt_text(stmt, 2);
  item.notebook_name = opt_text(stmt, 3);
  item.created = opt_int(stmt, 4);
  item.updated = opt_int(stmt, 5);
  item.snippet = opt_text(stmt, 6).value_or("");
  item.thumb = opt_text(stmt, 7);
  item.deleted_at = opt_int(stmt, 8);
  if (auto tags = opt_text(stmt, 9)) item.tags = split_tag_names(*tags);
  item.remote = !stmt.column_is_null(10) && stmt.column_int64(10) != 0;
  item.pinned = !stmt.column_is_null(11) && stmt.column_int64(11) != 0;
  item.locked = !stmt.column_is_null(12) && stmt.column_int64(12) != 0;
  return item;
}

std::expected<SearchResult, std::string> build_search_sql(SqliteConnection& conn, const SearchCondition& condition,
                                                          std::string_view sort, bool desc, int64_t offset,
                                                          int64_t limit) {
  SearchResult result;
  {
    auto count = conn.prepare(fmt::format("SELECT count(*) FROM notes n WHERE {}", condition.where));
    if (!count) return std::unexpected(sql_error_text("search count", count.error()));
    if (auto b = bind_sql_values(*count, condition.params); !b)
      return std::unexpected(sql_error_text("search count", b.error()));
    auto row = count->step();
    if (!row) return std::unexpected(sql_error_text("search count", row.error()));
    if (!*row) return std::unexpected(sql_error_text("search count", SqlError{SQLITE_ERROR, "no row"}));
    result.total = count->column_int64(0);
  }

  OrderBy order = order_by_sql(condition, sort, desc);
  std::vector<SqlValue> values = order.extra;
  values.insert(values.end(), condition.params.begin(), condition.params.end());
  values.emplace_back(std::max<int64_t>(limit, 0));
  values.emplace_back(std::max<int64_t>(offset, 0));

  auto page = conn.prepare(fmt::format(kPageSql, order.prefix, order.join, condition.where, order.order));
  if (!page) return std::unexpected(sql_error_text("search prepare", page.error()));
  if (auto b = bind_sql_values(*page, values); !b) return std::unexpected(sql_error_text("search", b.error()));
  for (;;) {
    auto row = page->step();
    if (!row) return std::unexpected(sql_error_text("search row", row.error()));
    if (!*row) break;
    result.items.push_back(read_search_item(*page));
  }
  return result;
}

OrderedJson search_item_json(const SearchItem& item) {
  OrderedJson j = OrderedJson::object();
  j["id"] = item.id;
  j["title"] = item.title;
  j["notebook"] = opt_json(item.notebook);
  j["notebookName"] = opt_json(item.notebook_name);
  j["tags"] = item.tags;
  j["created"] = opt_json(item.created);
  j["updated"] = opt_json(item.updated);
  j["snippet"] = item.snippet;
  j["thumb"] = opt_json(item.thumb);
  j["deletedAt"] = opt_json(item.deleted_at);
  j["pinned"] = item.pinned;
  j["locked"] = item.locked;
  j["remote"] = item.remote;
  return j;
}

OrderedJson search_result_json(const SearchResult& result) {
  OrderedJson items = OrderedJson::array();
  for (const auto& item : result.items) items.push_back(search_item_json(item));
  OrderedJson j = OrderedJson::object();
  j["total"] = result.total;
  j["items"] = std::move(items);
  return j;
}

std::expected<std::vector<std::string>, std::string> search_ids_sql(SqliteConnection& conn,
                                                                    const SearchCondition& condition,
                                                                    std::string_view sort, bool desc) {
  OrderBy order = order_by_sql(condition, sort, desc);
  std::vector<SqlValue> values = order.extra;
  values.insert(values.end(), condition.params.begin(), condition.params.end());
  auto stmt = conn.prepare(fmt::format("{} SELECT n.id FROM notes n {} WHERE {} ORDER BY {}", order.prefix,
                                       order.join, condition.where, order.order));
  if (!stmt) return std::unexpected(sql_error_text("search_ids prepare", stmt.error()));
  if (auto b = bind_sql_values(*stmt, values); !b) return std::unexpected(sql_error_text("search_ids", b.error()));
  std::vector<std::string> ids;
  if (auto r = collect_ids(*stmt, "search_ids row", ids); !r) return std::unexpected(r.error());
  return ids;
}

std::expected<std::vector<std::string>, std::string> search_members_sql(SqliteConnection& conn,
                                                                        const SearchCondition& condition,
                                                                        const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (size_t start = 0; start < ids.size(); start += kMembersChunk) {
    size_t count = std::min(kMembersChunk, ids.size() - start);
    auto stmt = conn.prepare(fmt::format("SELECT n.id FROM notes n WHERE ({}) AND n.id IN ({})", condition.where,
                                         placeholders(count)));
    if (!stmt) return std::unexpected(sql_error_text("members prepare", stmt.error()));
    std::vector<SqlValue> values = condition.params;
    for (size_t i = 0; i < count; ++i) values.emplace_back(ids[start + i]);
    if (auto b = bind_sql_values(*stmt, values); !b) return std::unexpected(sql_error_text("members", b.error()));
    if (auto r = collect_ids(*stmt, "members row", out); !r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace orvik
