// Small helpers shared by the index suites.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "util/sqlite.hpp"
#include "util/diag.hpp"

namespace orvik::testing {

// The assertion returns from this helper only. The calling test is marked as failed but goes on
// with its next line.
inline void exec_ok(SqliteConnection& conn, const std::string& sql) {
  auto r = conn.exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

inline int64_t int_of(SqliteConnection& conn, const std::string& sql) {
  auto r = conn.query_int64(sql);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
  // -999 keeps a failed query from passing for a count such as 0.
  return r ? *r : -999;
}

// Every text value of the first column, in row order (NULL as "<null>").
inline std::vector<std::string> texts_of(SqliteConnection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << sql << ": " << (stmt ? "" : stmt.error().message);
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << sql;
    // Leaves the loop on a failed step as well as after the last row, so rows read before a
    // failure are still returned.
    if (!row || !*row) break;
    out.push_back(stmt->column_text(0).value_or("<null>"));
  }
  return out;
}

inline bool has_object(SqliteConnection& conn, const std::string& name) {
  return int_of(conn, "SELECT count(*) FROM sqlite_master WHERE name='" + name + "'") > 0;
}

// Collects diagnostic lines while alive.
class DiagCapture {
 public:
  DiagCapture() {
    // The sink keeps `this` and locks on each line, so lines may arrive from other threads while a
    // test reads them.
    set_diag_sink([this](std::string_view line, bool) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Clears the sink instead of restoring an earlier one, so captures cannot be nested.
  ~DiagCapture() { set_diag_sink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace orvik::testing
