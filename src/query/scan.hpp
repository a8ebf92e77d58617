// The note scan: rows the full-text index cannot answer (exact text, regular expressions, attachment
// names) are evaluated by reading the candidate notes' files, and the ids of the notes each row
// matches are stored in the temporary table `adv_hits(row, id)` of the connection. The search's
// conditions refer to it ("n.id IN (SELECT id FROM adv_hits WHERE row = <n>)"); the caller runs its
// final query on the same connection and then drops the table (`drop_adv_hits`).
//
// `fill_adv_hits` runs on the caller's thread, which holds the connection's lock; only that thread
// touches the connection. Note files are read and tested on the shared data-parallel pool, which
// only reads (files, the name maps, the prepared matcher); a caller that lends its lock lets other
// readers use the connection meanwhile.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/sqlite.hpp"
#include "util/thread_annotations.hpp"
#include "query/compiler.hpp"
#include "query/search_regex.hpp"
#include "util/json.hpp"

namespace orvik {

// At most this many notes are read for one row; beyond it the user is asked to narrow the query.
inline constexpr size_t kScanCandidateLimit = 20000;

// One row, ready to test texts.
struct TextMatcher {
  std::string needle;               // the value lower-cased, ё folded to е
  std::vector<std::string> words;   // the needle's letter-and-digit runs
  std::optional<SearchRegex> regex; // Mode::Regex only
  // The step budget of the whole search the row is part of, shared by all its texts and rows;
  // nullptr: each text has only its own limit. Must outlive the matcher's use.
  RegexStepBudget* regex_budget = nullptr;
  uint32_t distance = 10;
  Mode mode = Mode::Exact;
  Field field = Field::Everything;
};

// Error for a regular expression that does not compile: "invalid regular expression: <reason>".
std::expected<TextMatcher, std::string> prepare_matcher(const ScanRow& row);

// Whether `text` matches the row. Fails only when a regular expression reaches its limits.
std::expected<bool, std::string> match_text_row(const TextMatcher& matcher, std::string_view text);

// The names of the attachment nodes of a note document, depth first.
std::vector<std::string> attachment_names(const Json& doc);

// Fills `adv_hits` for the rows, in order. `all`: the conditions are combined with AND, so a
// positive row's hits narrow the notes later rows read. `negated_rows_exclude`: a note a negated
// row matches is out of the result whatever the other rows say, so later rows skip it too; false
// for a query under "any:", where a negated row is only one alternative among others. The regular
// expressions of all rows share one step budget over all the notes they test.
// Notes without a file on this device (known only from the sync catalog) are never read and never
// hit. A note file that cannot be read or parsed is reported as "[search] <error>" and does not
// match. Errors: "adv_hits: <error>", "names: <error>", "candidates: <error>", the narrowing text
// for more than 20000 candidates, "invalid regular expression: <reason>", a regular expression's
// limit error, "adv_hits insert: <error>". Hits of rows already filled stay in the table.
// `reader_lock`, when given, holds the connection's lock: it is released while the note files are
// read and taken again before the connection is used (the table is then written anew, as another
// search may have replaced it meanwhile); it is held again when this returns.
std::expected<void, std::string> fill_adv_hits(SqliteConnection& conn, const std::filesystem::path& vault_root,
                                               std::string_view candidate_where,
                                               const std::vector<SqlValue>& candidate_params,
                                               const std::vector<ScanRow>& rows, bool all,
                                               bool negated_rows_exclude,
                                               std::unique_lock<Mutex>* reader_lock = nullptr);

// The scan of a compiled query: its candidate condition, its scan rows, combined as the query says.
std::expected<void, std::string> fill_query_hits(SqliteConnection& conn, const std::filesystem::path& vault_root,
                                                 const CompiledQuery& query, bool any,
                                                 std::unique_lock<Mutex>* reader_lock = nullptr);

// For tests: called on the reading thread before every note file a scan reads; nullptr removes it.
void set_scan_read_hook_for_testing(std::function<void()> hook);

// "DROP TABLE IF EXISTS temp.adv_hits". Error: "adv_hits: <error>".
std::expected<void, std::string> drop_adv_hits(SqliteConnection& conn);

}  // namespace orvik
