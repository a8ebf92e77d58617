/*
 * Binds values of mixed type to consecutive statement parameters, choosing the bind call by the
 * type each one holds, and reads the outcome once, after the last bind.
 */
#include "query/sql_value.hpp"

namespace orvik {

SqlResult<void> bind_sql_values(SqliteStatement& stmt, const std::vector<SqlValue>& values, int first) {
  int index = first;
  for (const SqlValue& v : values) {
    if (const auto* i = std::get_if<int64_t>(&v))
      stmt.bind_int64(index, *i);
    else if (const auto* d = std::get_if<double>(&v))
      stmt.bind_double(index, *d);
    else if (const auto* t = std::get_if<std::string>(&v))
      stmt.bind_text(index, *t);
    else
      stmt.bind_null(index);
    ++index;
  }
  return stmt.bind_status();
}

}  // namespace orvik
