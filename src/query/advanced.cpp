/*
 * Turns the rows and filters of an advanced search into one WHERE clause with its bound values.
 * Filters become query tokens and go through the ordinary query compiler. Rows that full-text
 * search can answer are joined into a single MATCH, while exact, regex and attachment-name rows
 * are checked by a scan that leaves its hits in adv_hits. The final clause is the filters, then
 * the positive rows joined by AND or OR, then the exclusions. Values are appended in the same
 * order as the SQL pieces, because the placeholders are positional.
 */
#include "query/advanced.hpp"

#include <fmt/format.h>

#include "query/compiler.hpp"
#include "query/match_expr.hpp"
#include "query/scan.hpp"
#include "query/search_regex.hpp"
#include "query/words.hpp"

namespace orvik {
namespace {

constexpr std::string_view kMatchIn = "n.rowid IN (SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?)";
constexpr std::string_view kMatchNotIn = "n.rowid NOT IN (SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?)";

// A condition with the values for its placeholders, in order; the two must be added to a clause
// together.
struct Part {
  std::string sql;
  std::vector<SqlValue> values;
};

// An empty text means no filter, so it becomes absent and does not turn into a condition on the
// empty string.
void lower_or_absent(std::optional<std::string>& text) {
  if (!text) return;
  if (text->empty()) {
    text.reset();
    return;
  }
  *text = lowercase_full(*text);
}

QueryToken token(TokenKind kind, std::string text = {}) {
  QueryToken t;
  t.kind = kind;
  t.text = std::move(text);
  return t;
}

}  // namespace

// Collapses white space, except in exact and regex rows, where spaces are part of what is
// searched: "  red   car " becomes "red car". Rows left empty are dropped, and a distance survives
// only on Near rows.
std::vector<Row> normalize_rows(const std::vector<Row>& rows) {
  std::vector<Row> out;
  for (const Row& row : rows) {
    Row r = row;
    if (r.mode != Mode::Exact && r.mode != Mode::Regex) {
      std::string folded;
      for (const auto& piece : split_white(r.value)) {
        if (!folded.empty()) folded.push_back(' ');
        folded += piece;
      }
      r.value = std::move(folded);
    }
    if (r.value.empty()) continue;
    if (r.mode != Mode::Near) r.distance.reset();
    out.push_back(std::move(r));
  }
  return out;
}

Filters normalize_filters(const Filters& filters) {
  Filters f = filters;
  for (auto* text : {&f.notebook, &f.stack, &f.resource, &f.source, &f.source_url, &f.todo}) lower_or_absent(*text);
  std::vector<std::string> tags;
  for (const auto& tag : f.tags)
    if (!tag.empty()) tags.push_back(lowercase_full(tag));
  f.tags = std::move(tags);
  for (auto* date : {&f.created, &f.updated}) {
    if (!*date) continue;
    if ((*date)->empty()) {
      date->reset();
      continue;
    }
    // A date that does not parse is kept as it is, so that filters_sql can name it in its error.
    if (auto spec = parse_query_date(**date)) *date = relative_date(*spec);
  }
  return f;
}

std::expected<std::vector<QueryToken>, std::string> filters_sql(const Filters& filters) {
  Filters f = normalize_filters(filters);
  std::vector<QueryToken> out;
  if (f.notebook) out.push_back(token(TokenKind::Notebook, *f.notebook));
  if (f.stack) out.push_back(token(TokenKind::Stack, *f.stack));
  for (const auto& tag : f.tags) {
    QueryToken t = token(TokenKind::Tag, tag);
    // A trailing star asks for a prefix: "proj*" becomes the text "proj" with `prefix` set.
    if (tag.back() == '*') {
      t.text.pop_back();
      t.prefix = true;
    }
    out.push_back(std::move(t));
  }
  for (auto [name, value, kind] : {std::tuple{"created", &f.created, TokenKind::Created},
                                   std::tuple{"updated", &f.updated, TokenKind::Updated}}) {
    if (!*value) continue;
    auto spec = parse_query_date(**value);
    if (!spec) return std::unexpected(fmt::format("cannot parse filter date {}: {}", name, **value));
    QueryToken t = token(kind);
    t.date = *spec;
    out.push_back(std::move(t));
  }
  if (f.resource) out.push_back(token(TokenKind::Resource, *f.resource));
  if (f.source) out.push_back(token(TokenKind::Source, *f.source));
  if (f.source_url) out.push_back(token(TokenKind::SourceUrl, *f.source_url));
  if (f.todo) {
    QueryToken t = token(TokenKind::Todo);
    if (*f.todo == "true")
      t.todo = TodoState::Done;
    else if (*f.todo == "false")
      t.todo = TodoState::Open;
    else if (*f.todo == "*")
      t.todo = TodoState::Any;
    else
      return std::unexpected(fmt::format("todo filter takes true, false or *, got: {}", *f.todo));
    out.push_back(std::move(t));
  }
  if (f.encryption) out.push_back(token(TokenKind::Encryption));
  if (f.trash) {
    QueryToken t = token(TokenKind::Trash);
    t.flag = true;
    out.push_back(std::move(t));
  }
  return out;
}

std::expected<AdvancedQuery, std::string> advanced_rows_sql(SqliteConnection& conn,
                                                            const std::filesystem::path& vault_root,
                                                            const std::vector<Row>& rows, bool logic_or,
                                                            const Filters& filters,
                                                            std::chrono::year_month_day today,
                                                            std::unique_lock<Mutex>* reader_lock) {
  const std::vector<Row> normalized = normalize_rows(rows);
  // Patterns are compiled here only to report a bad one before any scan work starts.
  for (const Row& row : normalized)
    if (row.mode == Mode::Regex)
      if (auto re = SearchRegex::compile(row.value); !re) return std::unexpected(re.error());

  auto tokens = filters_sql(filters);
  if (!tokens) return std::unexpected(tokens.error());
  auto compiled = compile_query(conn, ParsedQuery{std::move(*tokens), false}, today);
  if (!compiled) return std::unexpected(compiled.error());
  const std::string& filter_where = compiled->where;
  const std::vector<SqlValue>& filter_params = compiled->params;

  std::vector<Part> main, exclusions;
  std::vector<std::string> positive_exprs;
  std::vector<ScanRow> positive_scan, negated_scan;
  int64_t scan_count = 0;
  // Sorts each row into one of three routes: a scan, a full-text exclusion or the joint positive
  // expression. A row with no expression has nothing to match: a positive one becomes the constant
  // "0", which fails an AND search and adds nothing to an OR search, while a negated one excludes
  // nothing and is dropped.
  for (const Row& row : normalized) {
    auto e = fts_match_expr(row.field, row.mode, row.value, row.distance);
    if (row.mode == Mode::Exact || row.mode == Mode::Regex || row.field == Field::AttachmentName) {
      // The number is given in row order and identifies the row's hits in adv_hits, so it stays
      // valid when the rows are regrouped for the scan.
      ScanRow s{row.value, e, row.distance, scan_count++, row.negate, row.mode, row.field};
      (row.negate ? negated_scan : positive_scan).push_back(std::move(s));
    } else if (e && row.negate) {
      exclusions.push_back({std::string(kMatchNotIn), {std::move(*e)}});
    } else if (e) {
      positive_exprs.push_back(std::move(*e));
    } else if (!row.negate) {
      main.push_back({"0", {}});
    }
  }

  AdvancedQuery out;
  if (!positive_exprs.empty()) {
    std::string text;
    for (size_t i = 0; i < positive_exprs.size(); ++i) {
      if (i) text += logic_or ? " OR " : " AND ";
      text += positive_exprs[i];
    }
    out.match_text = text;
    // Goes in front of any "0" parts; its single value is the whole joined expression.
    main.insert(main.begin(), Part{std::string(kMatchIn), {std::move(text)}});
  }

  if (!positive_scan.empty() || !negated_scan.empty()) {
    // The candidate clause limits which notes are scanned. Under AND the positive conditions
    // narrow it too; under OR they must not, since a note may qualify through a scanned row alone.
    // Exclusions apply either way.
    std::string candidate = filter_where;
    std::vector<SqlValue> candidate_values = filter_params;
    auto append = [&](const Part& p) {
      candidate += fmt::format(" AND {}", p.sql);
      candidate_values.insert(candidate_values.end(), p.values.begin(), p.values.end());
    };
    if (!logic_or)
      for (const Part& p : main) append(p);
    for (const Part& p : exclusions) append(p);

    // Positive rows go first: for an exact, a negated regex and another exact row, numbered 0, 1
    // and 2, the scan order is 0, 2, 1.
    std::vector<ScanRow> scan = positive_scan;
    scan.insert(scan.end(), negated_scan.begin(), negated_scan.end());
    // Negated rows exclude whatever the logic, so their hits may narrow every later row.
    if (auto r = fill_adv_hits(conn, vault_root, candidate, candidate_values, scan, !logic_or, true,
                                reader_lock);
        !r)
      return std::unexpected(r.error());
    // These conditions read adv_hits when the final query runs, so the hits must still be there
    // then. The row number is written into the SQL, which is why the parts carry no values.
    for (const ScanRow& s : positive_scan)
      main.push_back({note_among(fmt::format("SELECT id FROM adv_hits WHERE row = {}", s.row), false), {}});
    for (const ScanRow& s : negated_scan)
      exclusions.push_back({note_among(fmt::format("SELECT id FROM adv_hits WHERE row = {}", s.row), true), {}});
    out.uses_scan = true;
  }

  out.where = filter_where;
  out.params = filter_params;
  if (!main.empty()) {
    std::string joined;
    for (size_t i = 0; i < main.size(); ++i) {
      if (i) joined += logic_or ? " OR " : " AND ";
      joined += main[i].sql;
      out.params.insert(out.params.end(), main[i].values.begin(), main[i].values.end());
    }
    // The parentheses keep an OR between rows from escaping the filters: the result reads "filters
    // AND (a OR b) AND exclusion".
    out.where += fmt::format(" AND ({})", joined);
  }
  for (const Part& p : exclusions) {
    out.where += fmt::format(" AND {}", p.sql);
    out.params.insert(out.params.end(), p.values.begin(), p.values.end());
  }
  // Set for OR logic or when a positive row was scanned; negated scans alone do not set it.
  out.match_optional = logic_or || !positive_scan.empty();
  return out;
}

}  // namespace orvik
