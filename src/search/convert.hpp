// Conversion between the two ways of stating a search: query text of the search field, and the
// search builder's rows, logic and filters. What one side cannot hold (a negated filter, two values
// for one single-valued filter, a tag prefix the query language cannot spell) is refused with a
// message instead of being changed silently.
//
// Pure and thread-safe: no vault, no index, no lock.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "query/builder.hpp"
#include "util/json.hpp"

namespace orvik {

struct BuilderSearch {
  std::vector<Row> rows;
  Logic logic = Logic::And;
  Filters filters;

  friend bool operator==(const BuilderSearch&, const BuilderSearch&) = default;
};

// Query text to builder records, normalised as the builder normalises them. Refusals:
// "the search builder cannot negate the <name> filter: remove \"-\"",
// "two <name> filters in one query: <first> and <second>".
std::expected<BuilderSearch, std::string> query_to_rows(std::string_view query);

// Builder records to query text that query_to_rows reads back. Errors: those of the filter
// compilation ("cannot parse filter date <name>: <value>", "todo filter takes true, false or *,
// got: <value>"), and "tag prefix \"<prefix>\" cannot be written into the query text: it contains
// a space or a quote".
std::expected<std::string, std::string> rows_to_query(const BuilderSearch& search);

// A text that reads back as one plain term: it holds a letter or digit, does not begin with "-",
// and holds no ":", no double quote, no "*" and no white space.
bool is_bare_word(std::string_view text);

// The row term "[-]<field>.<mode>:\"<value>\"" that carries a whole row in query text.
std::string row_to_query_text(const Row& row);

// The answer of the query_to_rows command: {"rows", "logic", "filters"} with the members of each
// row and of the filters in their fixed order.
OrderedJson builder_search_json(const BuilderSearch& search);

}  // namespace orvik
