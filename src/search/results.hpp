// Sorted, paged and counted search results over the index, and the two statements the note list's
// selection uses: every matching id in list order, and which of given ids match.
//
// Every function here runs on the caller's thread, which holds the lock of the connection it
// passes (the session's `read_lock` for `read_conn`) for the whole search, so that the count and
// the page see one state and the scan table `adv_hits` of the search stays its own. Values are
// always bound; only fixed fragments and placeholders are written into the SQL.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/sqlite.hpp"
#include "query/sql_value.hpp"
#include "util/json.hpp"

namespace orvik {

// A compiled search condition as the result statements use it: the WHERE text over alias `n`
// (trash and full-text conditions included), its values, the combined full-text expression for
// relevance order, and whether a note without a full-text hit may still qualify (a query under
// "any:", or a builder search with logic "or" or a scanned positive row).
struct SearchCondition {
  std::string where;
  std::vector<SqlValue> params;
  std::optional<std::string> match_text;
  bool match_optional = false;
  // `where` without its required full-text term `match_text`, when the compiler gave it apart.
  std::optional<std::string> rest_where;
  std::vector<SqlValue> rest_params;
};

// One note of a page, as the note list shows it.
struct SearchItem {
  std::string id;
  std::string title;
  std::optional<std::string> notebook;
  std::optional<std::string> notebook_name;
  std::vector<std::string> tags;
  std::optional<int64_t> created;
  std::optional<int64_t> updated;
  std::string snippet;
  std::optional<std::string> thumb;
  std::optional<int64_t> deleted_at;
  bool pinned = false;
  bool locked = false;
  bool remote = false;  // the note is listed by sync but its file is not on this device

  friend bool operator==(const SearchItem&, const SearchItem&) = default;
};

struct SearchResult {
  int64_t total = 0;  // every note that matches, regardless of paging
  std::vector<SearchItem> items;
};

// The translation of a sort key ("updated", "created", "title", "relevance", compared exactly;
// anything else sorts as "updated") into SQL. Values in `extra` are bound before the condition's.
// Pinned notes come first except under relevance with a full-text expression, which ranks by
// bm25 alone. Every order ends on the note id, so that the order is total and pages cut from it
// never repeat or skip a note.
struct OrderBy {
  std::vector<SqlValue> extra;
  std::string prefix;  // a WITH clause or empty
  std::string join;    // a JOIN clause or empty
  std::string order;   // the ORDER BY text
};
OrderBy order_by_sql(const SearchCondition& condition, std::string_view sort, bool desc);

// Counts the matches and reads one page. A negative offset or limit counts as 0. Errors:
// "search count: <error>", "search prepare: <error>", "search: <error>" (binding),
// "search row: <error>".
std::expected<SearchResult, std::string> build_search_sql(SqliteConnection& conn, const SearchCondition& condition,
                                                          std::string_view sort, bool desc, int64_t offset,
                                                          int64_t limit);

// The tag-name column cut at every U+001F; an empty piece stays an element.
std::vector<std::string> split_tag_names(std::string_view text);

// One row of the page statement (its thirteen columns by position).
SearchItem read_search_item(const SqliteStatement& stmt);

// {"total", "items"} with every item's thirteen keys in their fixed order.
OrderedJson search_item_json(const SearchItem& item);
OrderedJson search_result_json(const SearchResult& result);

// Every matching id in the order of the note list, without paging. Errors: "search_ids prepare:
// <error>", "search_ids: <error>", "search_ids row: <error>".
std::expected<std::vector<std::string>, std::string> search_ids_sql(SqliteConnection& conn,
                                                                    const SearchCondition& condition,
                                                                    std::string_view sort, bool desc);

// Ids per statement in search_members_sql.
inline constexpr size_t kMembersChunk = 500;

// The ids among `ids` whose notes match, chunk by chunk in the given order. Errors: "members
// prepare: <error>", "members: <error>", "members row: <error>".
std::expected<std::vector<std::string>, std::string> search_members_sql(SqliteConnection& conn,
                                                                        const SearchCondition& condition,
                                                                        const std::vector<std::string>& ids);

}  // namespace orvik
