// The search builder's conditions: its rows, logic and filters become one SQL condition over the
// index's `notes` table (alias `n`). Filters are turned into query tokens so that filters and
// queries share one compiler; full-text rows become one match expression; exact, regular-expression
// and attachment-name rows are scanned into `adv_hits` first.
//
// Negated rows always exclude, whatever the logic; the logic combines only the positive rows;
// filters always apply.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/sqlite.hpp"
#include "util/thread_annotations.hpp"
#include "query/builder.hpp"
#include "query/sql_value.hpp"
#include "query/tokenizer.hpp"

namespace orvik {

struct AdvancedQuery {
  std::string where;  // over alias `n`
  std::vector<SqlValue> params;
  // The combined expression of the positive full-text rows, for relevance order.
  std::optional<std::string> match_text;
  // Logic is "or", or a positive row is scanned: a matching note need not satisfy `match_text`.
  bool match_optional = false;
  // `adv_hits` was filled; the caller drops it when done.
  bool uses_scan = false;
};

// Exact and regex rows keep their value (empty ones go); other rows get their white space folded to
// single spaces (rows left empty go); only near rows keep a distance.
std::vector<Row> normalize_rows(const std::vector<Row>& rows);

// Texts lowercased (empty ones become absent), empty tags removed, readable dates in their
// canonical text.
Filters normalize_filters(const Filters& filters);

// The query tokens of the filters. Errors: "cannot parse filter date <name>: <value>",
// "todo filter takes true, false or *, got: <value>".
std::expected<std::vector<QueryToken>, std::string> filters_sql(const Filters& filters);

// The whole condition. May create and fill `adv_hits` on the connection (see `uses_scan`); the
// caller holds the connection's lock from here to the drop of that table (lent to fill_adv_hits
// through `reader_lock` while it reads note files). Errors: "invalid regular
// expression: <reason>" (before anything is read), the texts of filters_sql, compile_query and
// fill_adv_hits.
std::expected<AdvancedQuery, std::string> advanced_rows_sql(SqliteConnection& conn,
                                                            const std::filesystem::path& vault_root,
                                                            const std::vector<Row>& rows, bool logic_or,
                                                            const Filters& filters,
                                                            std::chrono::year_month_day today,
                                                            std::unique_lock<Mutex>* reader_lock = nullptr);

}  // namespace orvik
