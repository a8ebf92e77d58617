// The full-text side of a search: how a query term or a builder row becomes an FTS5 match
// expression over the index's `notes_fts` table. A match expression is always handed to SQLite as a
// bound value; what the user typed only ever appears inside FTS5 strings, so it cannot change the
// expression's structure.
//
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "query/builder.hpp"

namespace orvik {

// An FTS5 string: the text (ё folded to е) between double quotes, inner double quotes doubled, a
// NUL character (which FTS5 would take for the end of the expression) turned into a space; "*"
// after the closing quote when `prefix`.
std::string fts_quote(std::string_view text, bool prefix);

// The columns a field searches: "{title body tags notebook ocr url}" for everything, "body" for
// attachment names, the field's own column otherwise.
std::string_view fts_column_set(Field field);

// "<columns> : <expr>" for a single term, "<columns> : (<expr>)" otherwise.
std::string column_filter(Field field, std::string_view expr, bool single_term);

// The match expression of a row, or nothing when the row gives no usable full-text expression.
// For a regular expression it is a prefilter: a condition every note the pattern can match
// satisfies, or nothing when that cannot be sure.
std::optional<std::string> fts_match_expr(Field field, Mode mode, std::string_view value,
                                          std::optional<uint32_t> distance);

}  // namespace orvik
