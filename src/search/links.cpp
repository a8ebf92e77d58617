/*
 * Answers two lookups on the index, notes by title words and backlinks of a note, and turns their
 * rows into JSON. Both lookups take the same path: prepare a fixed statement inside `with_reader`,
 * bind its values, then let `collect_rows` step through it and build one struct per row. A failed
 * prepare or step ends the lookup with an error text carrying its label. The JSON builders work on
 * the returned vectors alone, so they need no session.
 */
#include "search/links.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "index/note_text.hpp"
#include "util/sqlite.hpp"
#include "query/words.hpp"
#include "vault/session.hpp"

namespace orvik {
namespace {

constexpr const char* kNewestNotesSql = "SELECT id, title FROM notes WHERE deleted_at IS NULL ORDER BY updated DESC LIMIT ?";

// Takes the match expression first and the limit second, while the newest-notes statement takes
// only a limit; the binding code must follow whichever one was prepared.
constexpr const char* kTitleMatchSql =
    "SELECT n.id, n.title FROM notes n WHERE n.deleted_at IS NULL\n"
    "                   AND n.rowid IN (SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?)\n"
    "                 ORDER BY n.updated DESC LIMIT ?";

// SQLite treats NULL as the lowest value, so under DESC a note without `updated` comes last and is
// the first to fall off at the cap of 200.
constexpr const char* kBacklinksSql =
    "SELECT n.id, n.title, n.updated FROM note_links l JOIN notes n ON n.id = l.src\n"
    "             WHERE l.dst = ? AND n.deleted_at IS NULL ORDER BY n.updated DESC LIMIT 200";

// SQLite takes a signed limit, and a negative one would mean "no limit" anyway; a larger request
// is the same as no limit.
int64_t sql_limit(uint64_t limit) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(limit > kMax ? kMax : limit);
}

// `read_row` runs while the statement stands on a row and must copy what it needs before the next
// step. A failing step discards the rows gathered so far, so a caller gets the full list or an
// error.
template <typename Row, typename ReadRow>
std::expected<std::vector<Row>, std::string> collect_rows(SqliteStatement& stmt, std::string_view label,
                                                          ReadRow read_row) {
  std::vector<Row> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(sql_error_text(label, row.error()));
    if (!*row) return out;
    out.push_back(read_row(stmt));
  }
}

}  // namespace

// For example, `Ёлка, Mo` gives the two terms `"елка"*` and `"mo"*`.
std::vector<std::string> title_prefix_terms(std::string_view q) {
  std::vector<std::string> terms;
  for (const auto& word : word_runs(q)) {
    // A word is only letters and digits, so it cannot hold the quote that would end its term.
    terms.push_back(fmt::format("\"{}\"*", normalize_search_text(lowercase_full(word))));
  }
  return terms;
}

std::expected<std::vector<TitleHit>, std::string> lookup_notes_by_title(VaultSession& vault, std::string_view q,
                                                                        uint64_t limit) {
  constexpr std::string_view kLabel = "titles";
  auto terms = title_prefix_terms(q);
  return vault.with_reader([&](SqliteConnection& reader) -> std::expected<std::vector<TitleHit>, std::string> {
    // Without terms there is no expression to match, so a blank query takes the statement that has
    // no MATCH at all.
    auto stmt = reader.prepare(terms.empty() ? kNewestNotesSql : kTitleMatchSql);
    if (!stmt) return std::unexpected(sql_error_text(kLabel, stmt.error()));
    if (terms.empty()) {
      stmt->bind_int64(1, sql_limit(limit));
    } else {
      // The terms `"mo"*` and `"no"*` become `title:("mo"* "no"*)`: the space means AND, and the
      // prefix keeps the match to the title column.
      stmt->bind_text(1, fmt::format("title:({})", fmt::join(terms, " "))).bind_int64(2, sql_limit(limit));
    }
    return collect_rows<TitleHit>(*stmt, kLabel, [](SqliteStatement& s) {
      return TitleHit{s.column_text(0).value_or(""), s.column_text(1).value_or("")};
    });
  });
}

std::expected<std::vector<Backlink>, std::string> lookup_backlinks(VaultSession& vault, std::string_view id) {
  constexpr std::string_view kLabel = "backlinks";
  return vault.with_reader([&](SqliteConnection& reader) -> std::expected<std::vector<Backlink>, std::string> {
    auto stmt = reader.prepare(kBacklinksSql);
    if (!stmt) return std::unexpected(sql_error_text(kLabel, stmt.error()));
    stmt->bind_text(1, id);
    return collect_rows<Backlink>(*stmt, kLabel, [](SqliteStatement& s) {
      Backlink link{s.column_text(0).value_or(""), s.column_text(1).value_or(""), std::nullopt};
      // SQLite reads a NULL integer column as 0, so the null check is what keeps a missing time
      // apart from a real 0.
      if (!s.column_is_null(2)) link.updated = s.column_int64(2);
      return link;
    });
  });
}

OrderedJson title_hits_json(const std::vector<TitleHit>& hits) {
  OrderedJson out = OrderedJson::array();
  for (const auto& hit : hits) {
    OrderedJson item = OrderedJson::object();
    item["id"] = hit.id;
    item["title"] = hit.title;
    out.push_back(std::move(item));
  }
  return out;
}

OrderedJson backlinks_json(const std::vector<Backlink>& links) {
  OrderedJson out = OrderedJson::array();
  for (const auto& link : links) {
    OrderedJson item = OrderedJson::object();
    item["id"] = link.id;
    item["title"] = link.title;
    // A missing time is written as an explicit null, so the key is present in every item.
    item["updated"] = link.updated ? OrderedJson(*link.updated) : OrderedJson(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace orvik
