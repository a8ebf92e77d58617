// The bodies of the search commands on an open vault: a query or the builder's records are
// compiled (with the note scan where the index cannot decide a row), and the result statements
// run on the condition.
//
// Each body takes the session's `read_lock` before the date is read and holds it until the scan
// table `adv_hits` is dropped, so the count and the page of one search see the same index, and no
// other reader of `read_conn` ever sees that table. The table is dropped on every path once it may
// exist, failures included. Call them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "query/builder.hpp"
#include "search/results.hpp"
#include "vault/session.hpp"

namespace orvik {

// What to search for: query text, or (with `advanced`) the builder's rows, logic and filters.
struct SearchSpec {
  bool advanced = false;
  std::string query;
  std::vector<Row> rows;
  bool logic_or = false;
  Filters filters;
};

struct SearchPage {
  std::string sort = "updated";
  bool desc = true;
  int64_t offset = 0;
  int64_t limit = 100;
};

// Errors: those of the compilers and the scan, then those of build_search_sql.
std::expected<SearchResult, std::string> run_search(VaultSession& session, const SearchSpec& spec,
                                                    const SearchPage& page);

// run_search of builder records, followed (failed or not) by the line
// "[time] search_advanced <ms> ms" on standard output, timed from before the lock is taken.
std::expected<SearchResult, std::string> run_search_advanced(VaultSession& session, const SearchSpec& spec,
                                                             const SearchPage& page);

// Every matching id in list order.
std::expected<std::vector<std::string>, std::string> run_search_ids(VaultSession& session, const SearchSpec& spec,
                                                                    std::string_view sort, bool desc);

// The ids among `ids` that match.
std::expected<std::vector<std::string>, std::string> run_search_members(VaultSession& session,
                                                                        const SearchSpec& spec,
                                                                        const std::vector<std::string>& ids);

}  // namespace orvik
