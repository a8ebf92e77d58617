// Values bound to the placeholders of the SQL that the search builds. Everything a user typed
// reaches SQLite only this way (or inside an FTS5 string that is itself bound).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "util/sqlite.hpp"

namespace orvik {

// Null, 64-bit integer, double or text.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;

// Binds `values` to the statement's parameters first, first + 1, ... Answers the first failure
// of a bind itself (the statement also keeps it and reports it at its first step, under the
// step's label); later values are still bound.
SqlResult<void> bind_sql_values(SqliteStatement& stmt, const std::vector<SqlValue>& values, int first = 1);

}  // namespace orvik
