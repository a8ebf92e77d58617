#include "search/results.hpp"

#include <algorithm>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "query/compiler.hpp"
#include "util/utf8.hpp"

namespace orvik {
namespace {

constexpr std::string_view kRelevancePrefix =
    "WITH r AS MATERIALIZED (SELECT rowid AS rid, bm25(notes_fts, 0.0, 10.0, 1.0, 5.0, 2.0, 2.0, 1.0) AS score\n"
    "                   FROM notes_fts WHERE notes_fts MATCH ?)";

// A search works in two steps: the matches are filtered, counted and sorted in the narrow
// `note_list` (alias `n`, the same rowids and filter columns as `notes`), and only the page's rows
// are then read whole, with their notebook and tag names, a chunk of rowids per statement.
constexpr std::string_view kKeysSql = "{} SELECT n.rowid FROM {} n {} WHERE {} ORDER BY {} LIMIT ? OFFSET ?";

constexpr const char* kItemSql =
    "SELECT n.id, n.title, n.notebook, nb.name, n.created, n.updated, n.snippet, n.thumb, n.deleted_at,\n"
    "           (SELECT group_concat(t.name, char(31)) FROM note_tags nt JOIN tags t ON t.id = nt.tag_id\n"
    "             WHERE nt.note_id = n.id), n.rel_path IS NULL, n.pinned, n.locked, n.rowid\n"
    "         FROM notes n LEFT JOIN notebooks nb ON nb.id = n.notebook WHERE n.rowid IN ({})";

// The table a search filters and sorts in: the narrow list table, except under title order,
// whose key only `notes` holds.
std::string_view keys_table(std::string_view sort) { return sort == "title" ? "notes" : "note_list"; }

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

namespace {

// A match's place in the list under an order whose keys are plain columns: pinned first, then the
// sort column (NULL lowest, as SQLite orders it), then the id (bytewise, as SQLite's BINARY).
struct ListKey {
  int64_t pinned = 0;
  std::optional<int64_t> value;
  std::string id;
  int64_t rowid = 0;
};

struct ListOrder {
  const char* column;  // "updated" or "created"
  bool desc;
};

// The orders the single pass serves: every order but title (UNICASE) and full-text relevance,
// whose keys are not columns of the list table.
std::optional<ListOrder> plain_list_order(const SearchCondition& condition, std::string_view sort, bool desc) {
  if (sort == "title") return std::nullopt;
  if (sort == "relevance") {
    if (condition.match_text) return std::nullopt;
    return ListOrder{"updated", true};
  }
  return ListOrder{sort == "created" ? "created" : "updated", desc};
}

// True when (pinned, value, id) comes before `b` in the list.
bool comes_before(const ListOrder& order, int64_t pinned, const std::optional<int64_t>& value, std::string_view id,
                  const ListKey& b) {
  if (pinned != b.pinned) return pinned > b.pinned;
  if (value != b.value) {
    if (!value || !b.value) return order.desc ? !b.value : !value;
    return order.desc ? *value > *b.value : *value < *b.value;
  }
  return id < std::string_view(b.id);
}

// Counts the matches and keeps the rowids of the page, in one pass over the matches of the list
// table: the filter runs once, and only the best offset + limit keys are kept while it runs.
std::expected<std::vector<int64_t>, std::string> count_and_page_in_one_pass(SqliteConnection& conn,
                                                                           const SearchCondition& condition,
                                                                           const ListOrder& order, int64_t offset,
                                                                           int64_t limit, int64_t& total) {
  // With a required full-text term the statement walks its matches and looks each note up: the
  // same notes as `rowid IN (matches)`, without first collecting every match into a list.
  const bool walk_matches = condition.match_text && condition.rest_where && !condition.match_optional;
  auto stmt = conn.prepare(
      walk_matches
          ? fmt::format("SELECT n.rowid, n.pinned, n.{}, n.id FROM notes_fts f JOIN note_list n ON n.rowid = f.rowid "
                        "WHERE notes_fts MATCH ? AND {}",
                        order.column, *condition.rest_where)
          : fmt::format("SELECT n.rowid, n.pinned, n.{}, n.id FROM note_list n WHERE {}", order.column, condition.where));
  if (!stmt) return std::unexpected(sql_error_text("search count", stmt.error()));
  std::vector<SqlValue> walk_values;
  if (walk_matches) {
    walk_values.emplace_back(*condition.match_text);
    walk_values.insert(walk_values.end(), condition.rest_params.begin(), condition.rest_params.end());
  }
  if (auto b = bind_sql_values(*stmt, walk_matches ? walk_values : condition.params); !b)
    return std::unexpected(sql_error_text("search count", b.error()));
  const size_t keep = static_cast<size_t>(std::max<int64_t>(offset, 0)) + static_cast<size_t>(std::max<int64_t>(limit, 0));
  const bool page_empty = limit <= 0;
  auto before = [&](const ListKey& a, const ListKey& b) { return comes_before(order, a.pinned, a.value, a.id, b); };
  // A heap whose top is the last of the kept keys.
  std::vector<ListKey> heap;
  total = 0;
  sqlite3_stmt* h = stmt->handle();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error_text("search count", row.error()));
    if (!*row) break;
    ++total;
    if (page_empty) continue;
    int64_t pinned = stmt->column_is_null(1) ? 0 : stmt->column_int64(1);
    std::optional<int64_t> value;
    if (!stmt->column_is_null(2)) value = stmt->column_int64(2);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(h, 3));
    std::string_view id(text ? text : "", text ? static_cast<size_t>(sqlite3_column_bytes(h, 3)) : 0);
    if (heap.size() == keep) {
      if (!comes_before(order, pinned, value, id, heap.front())) continue;
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.pop_back();
    }
    heap.push_back(ListKey{pinned, value, std::string(id), stmt->column_int64(0)});
    std::push_heap(heap.begin(), heap.end(), before);
  }
  std::sort_heap(heap.begin(), heap.end(), before);
  std::vector<int64_t> rowids;
  for (size_t i = static_cast<size_t>(std::max<int64_t>(offset, 0)); i < heap.size(); ++i) rowids.push_back(heap[i].rowid);
  return rowids;
}

// Every live note in the list's own order (pinned, then updated descending, then id): the
// list table's index holds exactly that order, so the page is read from it and the count from the
// index alone, never walking every note. The condition is the compiler's text for a query that
// asks for nothing; any other falls to the single pass, which gives the same answer.
bool every_live_note_by_update(const SearchCondition& condition, const ListOrder& order) {
  return condition.where == "n.deleted_at IS NULL" && condition.params.empty() && !condition.match_text &&
         std::string_view(order.column) == "updated" && order.desc;
}

}  // namespace

std::expected<SearchResult, std::string> build_search_sql(SqliteConnection& conn, const SearchCondition& condition,
                                                          std::string_view sort, bool desc, int64_t offset,
                                                          int64_t limit) {
  SearchResult result;
  std::vector<int64_t> rowids;
  // Prepared before anything runs, so that a damaged index fails as "search prepare" whatever
  // the page holds.
  const size_t first_chunk = static_cast<size_t>(std::clamp<int64_t>(limit, 1, static_cast<int64_t>(kMembersChunk)));
  auto item = conn.prepare(fmt::format(kItemSql, placeholders(first_chunk)));
  if (!item) return std::unexpected(sql_error_text("search prepare", item.error()));
  auto plain = plain_list_order(condition, sort, desc);
  if (plain && !every_live_note_by_update(condition, *plain)) {
    auto page = count_and_page_in_one_pass(conn, condition, *plain, offset, limit, result.total);
    if (!page) return std::unexpected(page.error());
    rowids = std::move(*page);
  } else {
    const std::string_view table = keys_table(sort);
    auto count = conn.prepare(fmt::format("SELECT count(*) FROM {} n WHERE {}", table, condition.where));
    if (!count) return std::unexpected(sql_error_text("search count", count.error()));
    if (auto b = bind_sql_values(*count, condition.params); !b)
      return std::unexpected(sql_error_text("search count", b.error()));
    auto row = count->step();
    if (!row) return std::unexpected(sql_error_text("search count", row.error()));
    if (!*row) return std::unexpected(sql_error_text("search count", SqlError{SQLITE_ERROR, "no row"}));
    result.total = count->column_int64(0);

    OrderBy order = order_by_sql(condition, sort, desc);
    std::vector<SqlValue> values = order.extra;
    values.insert(values.end(), condition.params.begin(), condition.params.end());
    values.emplace_back(std::max<int64_t>(limit, 0));
    values.emplace_back(std::max<int64_t>(offset, 0));
    auto page = conn.prepare(fmt::format(kKeysSql, order.prefix, table, order.join, condition.where, order.order));
    if (!page) return std::unexpected(sql_error_text("search prepare", page.error()));
    if (auto b = bind_sql_values(*page, values); !b) return std::unexpected(sql_error_text("search", b.error()));
    for (;;) {
      auto step = page->step();
      if (!step) return std::unexpected(sql_error_text("search row", step.error()));
      if (!*step) break;
      rowids.push_back(page->column_int64(0));
    }
  }

  std::unordered_map<int64_t, SearchItem> by_rowid;
  for (size_t start = 0; start < rowids.size(); start += kMembersChunk) {
    const size_t count = std::min(kMembersChunk, rowids.size() - start);
    if (count != first_chunk) {
      item = conn.prepare(fmt::format(kItemSql, placeholders(count)));
      if (!item) return std::unexpected(sql_error_text("search prepare", item.error()));
    } else {
      item->reset();
    }
    for (size_t i = 0; i < count; ++i) item->bind_int64(static_cast<int>(i + 1), rowids[start + i]);
    for (;;) {
      auto row = item->step();
      if (!row) return std::unexpected(sql_error_text("search row", row.error()));
      if (!*row) break;
      by_rowid.emplace(item->column_int64(13), read_search_item(*item));
    }
  }
  // Both tables change together under the writer's transaction, so every row is there.
  for (int64_t rowid : rowids)
    if (auto it = by_rowid.find(rowid); it != by_rowid.end()) result.items.push_back(std::move(it->second));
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
  auto stmt = conn.prepare(fmt::format("{} SELECT n.id FROM {} n {} WHERE {} ORDER BY {}", order.prefix,
                                       keys_table(sort), order.join, condition.where, order.order));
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
    auto stmt = conn.prepare(fmt::format("SELECT n.id FROM note_list n WHERE ({}) AND n.id IN ({})", condition.where,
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
