// The query compiler: the tokens of a query become an SQL condition over the index's `notes` table
// (alias `n`) with its bound values, a full-text match over `notes_fts`, and the rows the database
// cannot decide, which the note scan evaluates into the temporary table `adv_hits` first.
//
// Every value taken from the query reaches SQL as a bound parameter. The only texts written into
// the SQL are fixed fragments, placeholders, fixed column names and the scan's own row numbers.
//
// Runs on the caller's thread while the caller holds the lock of the connection it passes (the
// index's read connection); it reads `notebooks` and `tags` and writes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/sqlite.hpp"
#include "query/builder.hpp"
#include "query/sql_value.hpp"
#include "query/tokenizer.hpp"

namespace orvik {

// One row for the note scan.
struct ScanRow {
  std::string value;                 // as written in the row
  std::optional<std::string> prefilter;  // match expression narrowing the notes read
  std::optional<uint32_t> distance;  // words apart, for near
  int64_t row = 0;                   // the row number of its hits in `adv_hits`
  bool negate = false;
  Mode mode = Mode::Exact;
  Field field = Field::Everything;

  friend bool operator==(const ScanRow&, const ScanRow&) = default;
};

struct CompiledQuery {
  std::string where;  // over alias `n`
  std::vector<SqlValue> params;
  std::vector<ScanRow> scan_rows;
  // The condition without the `adv_hits` parts: the notes that may match at all.
  std::string candidate_where;
  std::vector<SqlValue> candidate_params;
  // The combined expression of the positive full-text terms, for relevance order.
  std::optional<std::string> match_text;
  // When every note found must match `match_text` (an all-terms query with a positive full-text
  // term): the condition without that term, so that a statement can walk the full-text matches
  // and look each note up instead of collecting them into a list first.
  std::optional<std::string> rest_where;
  std::vector<SqlValue> rest_params;
};

// Errors: "notebooks: <error>", "tags: <error>" when those tables cannot be read.
std::expected<CompiledQuery, std::string> compile_query(SqliteConnection& conn, const ParsedQuery& query,
                                                        std::chrono::year_month_day today);

// How a stored notebook, stack or tag name is compared with a wanted value: the stored name
// lower-cased, both with ё folded to е; with `prefix` the name must begin with the value, otherwise
// the two must be equal ignoring letter case.
bool name_matches(std::string_view stored, std::string_view wanted, bool prefix);

// The condition that note `n` is (or, negated, is not) among the notes whose ids `ids_sql` selects,
// by rowid through the narrow list table: SQLite then drives a search from one rowid list and checks
// the others, and never pairs every listed id with every full-text hit.
std::string note_among(std::string_view ids_sql, bool negate);

// "?, ?, ?" with `count` placeholders (empty for none).
std::string placeholders(size_t count);

}  // namespace orvik
