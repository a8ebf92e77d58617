#include "sync/stuck.hpp"

#include <fmt/format.h>

namespace orvik {

std::string disk_full_error_filter() {
  return "err LIKE '%No space left%' OR err LIKE '%quota exceeded%' OR err LIKE '%(os error 28)%' OR "
         "err LIKE '%(os error 69)%'";
}

std::vector<std::string> stuck_retry_query(SqliteConnection& db, bool include_out_of_space) {
  const std::string sql =
      include_out_of_space
          ? fmt::format("SELECT path FROM stuck WHERE err NOT LIKE '%missing in the cloud%' AND (tries < 5 OR {}) "
                        "ORDER BY tries, at",
                        disk_full_error_filter())
          : fmt::format("SELECT path FROM stuck WHERE err NOT LIKE '%missing in the cloud%' AND tries < 5 AND NOT ({}) "
                        "ORDER BY tries, at",
                        disk_full_error_filter());
  std::vector<std::string> paths;
  auto stmt = db.prepare(sql);
  if (!stmt) return paths;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (auto path = stmt->column_text(0)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace orvik
