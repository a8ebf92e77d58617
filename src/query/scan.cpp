/*
 * Tests search rows against the notes' own files and leaves the matches as (row, id) pairs in the
 * connection's temporary table adv_hits. For each row in turn, SQL picks the candidates,
 * prepare_matcher builds the matcher, parallel workers read the files and pass their text to
 * match_text_row, and the hits are stored and, when rows combine with AND, narrow the next row's
 * candidates. Tag and notebook names are loaded once per call, and the regex step budget is shared
 * by its rows. The table outlives the call: the caller reads it on the same connection, then calls
 * drop_adv_hits.
 */
#include "query/scan.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "index/note_text.hpp"
#include "query/words.hpp"
#include "util/diag.hpp"
#include "util/parallel.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

using NameMap = std::unordered_map<std::string, std::string>;

// Dropping first makes this usable both to start a search and to rebuild the table after the lock
// was given up. The key starts with `row` and the table has no rowid, so the ids of one row lie
// together for the `WHERE row = N` subqueries.
constexpr std::string_view kCreateHits =
    "DROP TABLE IF EXISTS temp.adv_hits;"
    "CREATE TEMP TABLE adv_hits(row INTEGER NOT NULL, id TEXT NOT NULL, PRIMARY KEY(row, id)) WITHOUT ROWID;";

// A row with a NULL id is skipped, a NULL name becomes an empty one, and a repeated id keeps the
// last name read.
std::expected<NameMap, SqlError> load_id_names(SqliteConnection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  NameMap out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = stmt->column_text(0);
    if (!id) continue;
    out.insert_or_assign(std::move(*id), stmt->column_text(1).value_or(""));
  }
  return out;
}

bool word_char_at(std::string_view text, size_t at) {
  char32_t c;
  decode_utf8_at(text, at, c);
  return is_word_char(c);
}

// Finds the needle as a substring that does not cut a word at either end. An end is guarded only
// where the needle itself has a word character there: "cat" is refused inside "concat", while "+1"
// is found in "a+1" but not in "+12". Both strings must already be lowercased and normalized.
bool exact_match(std::string_view needle, std::string_view text) {
  if (needle.empty()) return false;
  const bool guard_start = word_char_at(needle, 0);
  const bool guard_end = is_word_char(code_point_before(needle, needle.size()));
  size_t from = 0;
  while (from <= text.size()) {
    size_t at = text.find(needle, from);
    if (at == std::string_view::npos) return false;
    size_t end = at + needle.size();
    bool joined_before = guard_start && at > 0 && is_word_char(code_point_before(text, at));
    bool joined_after = guard_end && end < text.size() && word_char_at(text, end);
    if (!joined_before && !joined_after) return true;
    char32_t c;
    // Goes on one code point after the start of the refused match, not after its end, because
    // matches may overlap: for "a a" in "ba a a" the match at 1 is joined to the "b", and the good
    // one at 3 begins inside it.
    from = at + decode_utf8_at(text, at, c);
  }
  return false;
}

// Slides a window over the runs and succeeds once it holds every distinct word, in whatever order.
// With two words and distance 1 the window is 3 runs: "red fast car" matches red and car, "red
// very fast car" does not. `right` never moves back, so the cost is linear in the runs.
bool near_match(const std::vector<std::string>& words, const std::vector<std::string>& runs, uint32_t distance) {
  if (runs.empty()) return false;
  if (words.empty()) return true;
  std::unordered_map<std::string_view, size_t> wanted;  // distinct word -> slot
  // A repeated word keeps its first slot, so slots stay dense: {a, a, b} gives slots 0 and 1. The
  // window below still counts all three words.
  for (const auto& w : words) wanted.emplace(w, wanted.size());
  std::vector<size_t> counts(wanted.size(), 0);
  size_t covered = 0;
  const uint64_t window = words.size() + uint64_t{distance};
  const size_t n = runs.size();
  size_t right = 0;  // the window is [start, right)
  auto slot_of = [&](size_t i) -> std::optional<size_t> {
    auto it = wanted.find(runs[i]);
    if (it == wanted.end()) return std::nullopt;
    return it->second;
  };
  for (size_t start = 0; start < n; ++start) {
    size_t limit = static_cast<size_t>(std::min<uint64_t>(n, start + window));
    for (; right < limit; ++right)
      if (auto slot = slot_of(right); slot && counts[*slot]++ == 0) ++covered;
    if (covered == wanted.size()) return true;
    // The run at `start` leaves the window before the next step. It was counted earlier, because
    // `words` is not empty here and the window therefore spans at least one run; the count cannot
    // drop below zero.
    if (auto slot = slot_of(start); slot && --counts[*slot] == 0) --covered;
  }
  return false;
}

// The words must equal consecutive runs, in order. The length check comes first, and no words
// means no match.
bool phrase_match(const std::vector<std::string>& words, const std::vector<std::string>& runs) {
  if (words.empty() || words.size() > runs.size()) return false;
  for (size_t s = 0; s + words.size() <= runs.size(); ++s) {
    size_t k = 0;
    while (k < words.size() && runs[s + k] == words[k]) ++k;
    if (k == words.size()) return true;
  }
  return false;
}

std::string join_lines(const std::vector<std::string_view>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('\n');
    out += parts[i];
  }
  return out;
}

// Ids without an entry in the map are left out. The views point into the map, which must stay
// unchanged until the names are joined.
std::string tag_names_text(const std::vector<std::string>& tag_ids, const NameMap& tags) {
  std::vector<std::string_view> names;
  for (const auto& id : tag_ids)
    if (auto it = tags.find(id); it != tags.end()) names.push_back(it->second);
  return join_lines(names);
}

// The text of a note that a row on `field` tests (attachment names aside).
std::string field_text(const Json& note, Field field, const NameMap& tags, const NameMap& notebooks) {
  NoteIndexFields f = doc_to_text(note);
  auto notebook_name = [&]() -> std::string {
    if (!f.notebook) return {};
    auto it = notebooks.find(*f.notebook);
    return it == notebooks.end() ? std::string() : it->second;
  };
  switch (field) {
    case Field::Everything: {
      // Kept in named locals because join_lines takes views: the strings have to live until it has
      // copied them.
      std::string tag_text = tag_names_text(f.tags, tags);
      std::string nb = notebook_name();
      return join_lines({f.title, f.text, tag_text, nb, f.source_url.value_or("")});
    }
    case Field::Title: return f.title;
    case Field::Body: return f.text;
    case Field::Tags: return tag_names_text(f.tags, tags);
    case Field::Notebook: return notebook_name();
    case Field::Ocr: return {};
    case Field::Url: return f.source_url.value_or("");
    case Field::AttachmentName: return {};
  }
  return {};
}

struct ScanCandidate {
  std::string id;
  std::string rel_path;
};

// Holds only references, so whatever it refers to must outlive the scan. All workers share it,
// including the regex budget that the matcher points to.
struct ScanContext {
  const std::filesystem::path& root;
  const TextMatcher& matcher;
  const NameMap& tags;
  const NameMap& notebooks;
};

std::function<void()> g_read_hook;  // set by tests before a scan, never during one

// A file that cannot be read is logged and counts as not matching, so one bad note does not end
// the search. An error is returned only when the matcher itself fails.
std::expected<bool, std::string> note_matches(const ScanContext& ctx, const ScanCandidate& c) {
  if (g_read_hook) g_read_hook();
  auto note = read_json_file(ctx.root / c.rel_path);
  if (!note) {
    diag("[search]", note.error());
    return false;
  }
  if (ctx.matcher.field == Field::AttachmentName) {
    if (!note->is_object()) return false;
    auto doc = note->find("doc");
    if (doc == note->end()) return false;
    for (const auto& name : attachment_names(*doc)) {
      // Each name is tested alone, so all the words of an AllWords row must occur in the same
      // name. The first hit or error ends the loop.
      auto m = match_text_row(ctx.matcher, name);
      if (!m || *m) return m;
    }
    return false;
  }
  return match_text_row(ctx.matcher, field_text(*note, ctx.matcher.field, ctx.tags, ctx.notebooks));
}

// Indices of the candidates that match, or the first error met (the other workers then stop).
std::expected<std::vector<size_t>, std::string> scan_notes_parallel(const ScanContext& ctx,
                                                                    const std::vector<ScanCandidate>& candidates) {
  // One char per candidate, not vector<bool>: workers write neighbouring elements at the same time
  // without a lock, and packed bits would share a byte.
  std::vector<char> hit(candidates.size(), 0);
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::string error;
  parallel_for(candidates.size(), [&](size_t i) {
    // Only a shortcut that skips the remaining work. Which error is kept is settled under the
    // mutex, where the exchange lets just the first one through.
    if (failed.load(std::memory_order_relaxed)) return;
    auto m = note_matches(ctx, candidates[i]);
    if (!m) {
      std::lock_guard lock(error_mutex);
      if (!failed.exchange(true)) error = m.error();
      return;
    }
    hit[i] = *m ? 1 : 0;
  });
  if (failed) return std::unexpected(error);
  // Collected in candidate order, so the result does not depend on how the workers were scheduled.
  std::vector<size_t> out;
  for (size_t i = 0; i < hit.size(); ++i)
    if (hit[i]) out.push_back(i);
  return out;
}

std::string too_many_candidates(std::string_view value) {
  return fmt::format(
      "string \"{}\" is checked against note text, and more than {} notes match it. Narrow the query: add a "
      "word, notebook, tag or dates",
      value, kScanCandidateLimit);
}

}  // namespace

// The needle is lowercased and then normalized, exactly as match_text_row treats the text; a
// change to one must be made to the other or equal words stop comparing equal. The regex budget is
// not set here but by fill_adv_hits.
std::expected<TextMatcher, std::string> prepare_matcher(const ScanRow& row) {
  TextMatcher m;
  m.needle = normalize_search_text(lowercase_full(row.value));
  m.words = word_runs(m.needle);
  m.distance = row.distance.value_or(10);
  m.mode = row.mode;
  m.field = row.field;
  if (row.mode == Mode::Regex) {
    // Compiles the value as typed, not the lowercased needle: lowercasing would turn \W into \w
    // and reverse its meaning.
    auto re = SearchRegex::compile(row.value);
    if (!re) return std::unexpected(re.error());
    m.regex = std::move(*re);
  }
  return m;
}

// Regex rows search the raw text, the other modes its lowercased, normalized form. Exact works on
// that string itself, the rest on its word runs. When the row has no words, AllWords and Prefix
// accept any text, while AnyWord and Phrase accept none.
std::expected<bool, std::string> match_text_row(const TextMatcher& m, std::string_view text) {
  if (m.mode == Mode::Regex) {
    if (!m.regex) return false;
    return m.regex->search(text, m.regex_budget);
  }
  std::string t = normalize_search_text(lowercase_full(text));
  if (m.mode == Mode::Exact) return exact_match(m.needle, t);

  std::vector<std::string> runs = word_runs(t);
  switch (m.mode) {
    case Mode::AllWords:
    case Mode::AnyWord: {
      // Views into `runs`, which must not change while the set is in use.
      std::unordered_set<std::string_view> present(runs.begin(), runs.end());
      if (m.mode == Mode::AllWords) {
        for (const auto& w : m.words)
          if (!present.contains(w)) return false;
        return true;
      }
      for (const auto& w : m.words)
        if (present.contains(w)) return true;
      return false;
    }
    case Mode::Phrase: return phrase_match(m.words, runs);
    case Mode::Near: return near_match(m.words, runs, m.distance);
    case Mode::Prefix:
      // Every word must begin some run, but one run may serve several words: "ca" and "car" are
      // both met by "cart".
      for (const auto& w : m.words) {
        bool found = false;
        for (const auto& r : runs)
          if (r.starts_with(w)) {
            found = true;
            break;
          }
        if (!found) return false;
      }
      return true;
    case Mode::Exact:
    case Mode::Regex: break;
  }
  return false;
}

// Collects the string `attrs.name` of each object node whose type is "attachment", in document
// order. Nodes of an unexpected shape are passed over, not reported.
std::vector<std::string> attachment_names(const Json& doc) {
  std::vector<std::string> out;
  // Depth first with an explicit stack: a document from outside may nest without limit.
  std::vector<const Json*> stack{&doc};
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    if (!node->is_object()) continue;
    auto type = node->find("type");
    if (type != node->end() && type->is_string() && type->get_ref<const std::string&>() == "attachment") {
      auto attrs = node->find("attrs");
      if (attrs != node->end() && attrs->is_object()) {
        auto name = attrs->find("name");
        if (name != attrs->end() && name->is_string()) out.push_back(name->get<std::string>());
      }
    }
    // Children are pushed last to first, so that the first is popped next and document order is
    // kept.
    auto content = node->find("content");
    if (content != node->end() && content->is_array())
      for (auto it = content->rbegin(); it != content->rend(); ++it) stack.push_back(&*it);
  }
  return out;
}

// With `reader_lock` the caller must hold the lock on entry; it is released while files are read
// and held again on return, also when the scan fails. `candidate_where` must be a non-empty
// condition that further AND terms can follow, so a top-level OR needs parentheses. Hits are
// stored for negated rows too: they are the notes that match, and the negation is applied by
// whoever uses them.
std::expected<void, std::string> fill_adv_hits(SqliteConnection& conn, const std::filesystem::path& vault_root,
                                               std::string_view candidate_where,
                                               const std::vector<SqlValue>& candidate_params,
                                               const std::vector<ScanRow>& rows, bool all,
                                               bool negated_rows_exclude, std::unique_lock<Mutex>* reader_lock) {
  if (auto r = conn.exec(kCreateHits); !r) return std::unexpected(sql_error_text("adv_hits", r.error()));
  auto tags = load_id_names(conn, "SELECT id, name FROM tags");
  if (!tags) return std::unexpected(sql_error_text("names", tags.error()));
  auto notebooks = load_id_names(conn, "SELECT id, name FROM notebooks");
  if (!notebooks) return std::unexpected(sql_error_text("names", notebooks.error()));

  std::string filter(candidate_where);
  std::vector<SqlValue> filter_values = candidate_params;
  // Every hit so far, as (row, id): while the lock was given up another search may have replaced
  // the connection's table, so it is written anew from these once the lock is back.
  std::vector<std::pair<int64_t, std::string>> stored;
  // However many notes the rows test, the search as a whole stays within one step budget.
  RegexStepBudget regex_budget;

  for (const ScanRow& row : rows) {
    // A note without a file here (known only from the sync catalog) cannot be read: it is no
    // candidate, rather than an error or a count against the limit.
    std::string sql = fmt::format("SELECT n.id, n.rel_path FROM notes n WHERE n.rel_path IS NOT NULL AND ({})", filter);
    std::vector<SqlValue> values = filter_values;
    // The prefilter holds for every note the row can match, so leaving out the others loses no
    // hit, for a negated row as well. Its placeholder comes last in the SQL, hence its value is
    // appended last.
    if (row.prefilter) {
      sql += " AND n.rowid IN (SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?)";
      values.emplace_back(*row.prefilter);
    }
    // One row more than the limit is enough to tell a full list from one that is too long.
    sql += fmt::format(" LIMIT {}", kScanCandidateLimit + 1);

    std::vector<ScanCandidate> candidates;
    {
      // The enclosing block ends the statement before the lock is released, so no read is left
      // open on the connection while others use it.
      auto stmt = conn.prepare(sql);
      if (!stmt) return std::unexpected(sql_error_text("candidates", stmt.error()));
      (void)bind_sql_values(*stmt, values);  // a failed bind fails the first step
      for (;;) {
        auto step = stmt->step();
        if (!step) return std::unexpected(sql_error_text("candidates", step.error()));
        if (!*step) break;
        auto id = stmt->column_text(0);
        auto path = stmt->column_text(1);
        if (!id || !path) continue;
        candidates.push_back({std::move(*id), std::move(*path)});
      }
    }
    // Fails instead of scanning a cut-off list, which would silently miss matches.
    if (candidates.size() > kScanCandidateLimit) return std::unexpected(too_many_candidates(row.value));

    auto matcher = prepare_matcher(row);
    if (!matcher) return std::unexpected(matcher.error());
    matcher->regex_budget = &regex_budget;
    // The files are read without the connection's lock, so that counts, listings and other
    // searches are not held up behind a slow scan.
    if (reader_lock) reader_lock->unlock();
    auto hits = scan_notes_parallel(ScanContext{vault_root, *matcher, *tags, *notebooks}, candidates);
    // Taken back before the result is checked, so that the error return also leaves with the lock
    // held.
    if (reader_lock) reader_lock->lock();
    if (!hits) return std::unexpected(hits.error());

    const size_t first_new = stored.size();
    for (size_t i : *hits) stored.emplace_back(row.row, candidates[i].id);
    // Without a lock to give up, the table still holds the earlier rows and only the new hits are
    // added. Otherwise it is recreated empty and everything in `stored` is written again.
    size_t from = first_new;
    if (reader_lock) {
      if (auto r = conn.exec(kCreateHits); !r) return std::unexpected(sql_error_text("adv_hits", r.error()));
      from = 0;
    }
    auto insert = conn.prepare("INSERT OR IGNORE INTO adv_hits(row, id) VALUES(?, ?)");
    if (!insert) return std::unexpected(sql_error_text("adv_hits insert", insert.error()));
    for (size_t i = from; i < stored.size(); ++i) {
      insert->bind_int64(1, stored[i].first).bind_text(2, stored[i].second);
      auto r = insert->run();
      if (!r) return std::unexpected(sql_error_text("adv_hits insert", r.error()));
      insert->reset();
    }

    // When all rows must hold, later rows test only notes that passed this one, which also helps
    // them stay under the limit. The row number is written into the text and not bound, so the
    // placeholders stay in step with `filter_values`.
    if (row.negate ? negated_rows_exclude || all : all)
      filter += fmt::format(" AND n.id {} (SELECT id FROM adv_hits WHERE row = {})", row.negate ? "NOT IN" : "IN",
                            row.row);
  }
  return {};
}

// With `any`, no row narrows the next: a note that fails row 1 may still match row 2 and has to be
// tested there. Otherwise both plain and negated rows narrow.
std::expected<void, std::string> fill_query_hits(SqliteConnection& conn, const std::filesystem::path& vault_root,
                                                 const CompiledQuery& query, bool any,
                                                 std::unique_lock<Mutex>* reader_lock) {
  return fill_adv_hits(conn, vault_root, query.candidate_where, query.candidate_params, query.scan_rows, !any, !any,
                       reader_lock);
}

// The workers read the hook without a lock, so it may change only while no scan runs. An empty
// function turns it off.
void set_scan_read_hook_for_testing(std::function<void()> hook) { g_read_hook = std::move(hook); }

// Succeeds also when no table exists. The `temp.` prefix keeps a table of the same name in the
// main database out of reach.
std::expected<void, std::string> drop_adv_hits(SqliteConnection& conn) {
  if (auto r = conn.exec("DROP TABLE IF EXISTS temp.adv_hits"); !r)
    return std::unexpected(sql_error_text("adv_hits", r.error()));
  return {};
}

}  // namespace orvik
