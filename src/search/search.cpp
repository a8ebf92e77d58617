/*
 * Runs a search inside one reader callback: the spec is compiled to an SQL condition, a body runs
 * its statement on that condition, and the scan table is dropped before the callback returns. The
 * public functions share this path and differ in the body they pass. Each body moves its rows into
 * a local of its caller, because the shared helper carries back only success or an error text. The
 * order compile, scan, body, drop matters, since the condition may read the table that the scan
 * fills.
 */
#include "search/search.hpp"

#include <chrono>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "query/advanced.hpp"
#include "query/compiler.hpp"
#include "query/dates.hpp"
#include "query/scan.hpp"
#include "query/tokenizer.hpp"
#include "util/diag.hpp"

namespace orvik {
namespace {

using ConditionBody = std::function<std::expected<void, std::string>(SqliteConnection&, const SearchCondition&)>;

// Compiles the search under `read_lock` (given up while a scan reads note files), runs `body` on
// the condition, and drops `adv_hits` when the compilation may have created it, whatever happened
// (a failed drop changes nothing: the next scan drops and recreates the table first).
std::expected<void, std::string> with_condition(VaultSession& session, const SearchSpec& spec,
                                                const ConditionBody& body) {
  return session.with_reader(
      [&](SqliteConnection& conn, std::unique_lock<Mutex>& lock) -> std::expected<void, std::string> {
    // Read once and handed to whichever compiler runs, so the date conditions of one search are
    // all resolved against the same day, even when midnight passes during a long scan.
    auto today = local_today();

    bool may_have_scan_table = false;
    std::expected<void, std::string> outcome;
    if (spec.advanced) {
      auto compiled = advanced_rows_sql(conn, session.vault_root, spec.rows, spec.logic_or, spec.filters, today, &lock);
      // advanced_rows_sql only scans once regular expressions and filters compiled; a failure may
      // come from the scan, so the table is dropped after any failure too.
      may_have_scan_table = !compiled || compiled->uses_scan;
      if (!compiled) {
        outcome = std::unexpected(compiled.error());
      } else {
        SearchCondition condition{compiled->where, compiled->params, compiled->match_text, compiled->match_optional};
        outcome = body(conn, condition);
      }
    } else {
      ParsedQuery parsed = tokenize_query(spec.query);
      auto compiled = compile_query(conn, parsed, today);
      // Returning here skips the drop below. That leaves no table behind, because on this path the
      // scan is a separate step that has not started yet.
      if (!compiled) return std::unexpected(compiled.error());
      // With no scan rows the index decides the whole query. `outcome` then keeps its default,
      // which for an expected of void is success, so the body runs straight away.
      if (!compiled->scan_rows.empty()) {
        // Set before the fill, so that a scan failing halfway still has its table dropped.
        may_have_scan_table = true;
        outcome = fill_query_hits(conn, session.vault_root, *compiled, parsed.any, &lock);
      }
      if (outcome) {
        SearchCondition condition{compiled->where, compiled->params, compiled->match_text, parsed.any,
                                  compiled->rest_where, compiled->rest_params};
        outcome = body(conn, condition);
      }
    }
    // Runs inside the reader callback, after the body has read its rows. The drop's own result is
    // ignored, so the caller sees the outcome of the search itself.
    if (may_have_scan_table) (void)drop_adv_hits(conn);
    return outcome;
  });
}

}  // namespace

std::expected<SearchResult, std::string> run_search(VaultSession& session, const SearchSpec& spec,
                                                    const SearchPage& page) {
  SearchResult result;
  auto r = with_condition(session, spec, [&](SqliteConnection& conn, const SearchCondition& condition) {
    auto built = build_search_sql(conn, condition, page.sort, page.desc, page.offset, page.limit);
    if (!built) return std::expected<void, std::string>(std::unexpected(built.error()));
    // Moved out through the captured reference. When the body fails, this local stays empty and
    // the error comes back through `r` instead.
    result = std::move(*built);
    return std::expected<void, std::string>();
  });
  if (!r) return std::unexpected(r.error());
  return result;
}

std::expected<SearchResult, std::string> run_search_advanced(VaultSession& session, const SearchSpec& spec,
                                                             const SearchPage& page) {
  auto start = std::chrono::steady_clock::now();
  // A copy, so the caller's spec stays as it was. With `advanced` forced on, the `query` text is
  // ignored and the rows, logic and filters are used.
  SearchSpec builder = spec;
  builder.advanced = true;
  auto result = run_search(session, builder, page);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The cast to milliseconds drops the fraction, so 12.9 ms is printed as 12. The line comes after
  // run_search has returned, so the time includes waiting for the lock, the scan and the drop.
  timing_line(fmt::format("search_advanced {} ms", std::max<int64_t>(elapsed.count(), 0)));
  return result;
}

// Takes a sort but no offset or limit, so the list is not cut to a page as in run_search.
std::expected<std::vector<std::string>, std::string> run_search_ids(VaultSession& session, const SearchSpec& spec,
                                                                    std::string_view sort, bool desc) {
  std::vector<std::string> ids;
  auto r = with_condition(session, spec, [&](SqliteConnection& conn, const SearchCondition& condition) {
    auto found = search_ids_sql(conn, condition, sort, desc);
    if (!found) return std::expected<void, std::string>(std::unexpected(found.error()));
    ids = std::move(*found);
    return std::expected<void, std::string>();
  });
  if (!r) return std::unexpected(r.error());
  return ids;
}

// The ids go to the statement together with the compiled condition, so membership is decided by
// the same compilation, scan included, that a full search of this spec would use.
std::expected<std::vector<std::string>, std::string> run_search_members(VaultSession& session,
                                                                        const SearchSpec& spec,
                                                                        const std::vector<std::string>& ids) {
  std::vector<std::string> members;
  auto r = with_condition(session, spec, [&](SqliteConnection& conn, const SearchCondition& condition) {
    auto found = search_members_sql(conn, condition, ids);
    if (!found) return std::expected<void, std::string>(std::unexpected(found.error()));
    members = std::move(*found);
    return std::expected<void, std::string>();
  });
  if (!r) return std::unexpected(r.error());
  return members;
}

}  // namespace orvik
