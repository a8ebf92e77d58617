/*
 * Compiles query tokens in one pass, sorting them into positive full-text expressions, SQL
 * conditions and rows for the note scan. The positive expressions are then joined into a single
 * match, and assemble() builds up to three conditions from the same parts: the full one, one
 * without the scan results, and one without the match. Each condition carries its own bound
 * values, so the parameters stay in the order of their placeholders however the parts are chosen.
 * Notebooks and tags are read from the database when the first token needs them and kept for the
 * rest of the pass.
 */
#include "query/compiler.hpp"

#include <fmt/format.h>

#include "index/note_text.hpp"
#include "index/unicase.hpp"
#include "query/match_expr.hpp"
#include "query/words.hpp"
#include "util/json.hpp"

namespace orvik {
namespace {

// Yields rowids, so it is wrapped as `n.rowid IN (...)`, with the match expression as its only
// bound value.
constexpr std::string_view kMatchSubquery = "SELECT rowid FROM notes_fts WHERE notes_fts MATCH ?";

// Tells wrap() what the sql is: Plain is a true-or-false expression over `n`, Rowid is a subselect
// of rowids, and Scan is a finished condition with its negation already written in.
enum class CondKind { Plain, Rowid, Scan };

// `values` must hold one entry for each placeholder in `sql`, in the same order; assemble()
// appends them unchecked.
struct Condition {
  std::string sql;
  std::vector<SqlValue> values;
  bool negate = false;
  CondKind kind = CondKind::Plain;
};

struct NotebookRow {
  std::string id;
  std::string name;
  std::optional<std::string> stack;
};

struct TagRow {
  std::string id;
  std::string name;
  std::vector<std::string> synonyms;
};

std::expected<std::vector<NotebookRow>, std::string> read_notebooks(SqliteConnection& conn) {
  auto stmt = conn.prepare("SELECT id, name, stack FROM notebooks");
  if (!stmt) return std::unexpected(sql_error_text("notebooks", stmt.error()));
  std::vector<NotebookRow> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error_text("notebooks", row.error()));
    if (!*row) break;
    auto id = stmt->column_text(0);
    // A row without an id cannot be referred to by a note condition and is skipped. A missing name
    // becomes empty, while a missing stack stays absent.
    if (!id) continue;
    out.push_back({std::move(*id), stmt->column_text(1).value_or(""), stmt->column_text(2)});
  }
  return out;
}

// Text that is missing, not valid JSON or not an array counts as no synonyms, so one bad record
// costs a tag its synonyms but does not fail the query.
std::vector<std::string> parse_synonyms(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto parsed = parse_json_text(*text);
  if (!parsed || !parsed->is_array()) return out;
  for (const Json& s : *parsed)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

std::expected<std::vector<TagRow>, std::string> read_tags(SqliteConnection& conn) {
  auto stmt = conn.prepare("SELECT id, name, synonyms FROM tags");
  if (!stmt) return std::unexpected(sql_error_text("tags", stmt.error()));
  std::vector<TagRow> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error_text("tags", row.error()));
    if (!*row) break;
    auto id = stmt->column_text(0);
    if (!id) continue;
    out.push_back({std::move(*id), stmt->column_text(1).value_or(""), parse_synonyms(stmt->column_text(2))});
  }
  return out;
}

// Applies the negation that the condition still lacks. A negated "n.created >= ?" becomes "NOT
// COALESCE((n.created >= ?), 0)", which also finds notes whose date is NULL.
std::string wrap(const Condition& c) {
  switch (c.kind) {
    case CondKind::Rowid: return fmt::format("n.rowid {} ({})", c.negate ? "NOT IN" : "IN", c.sql);
    // NULL only needs folding to false under NOT; elsewhere it already excludes the note, and a
    // bare condition lets SQLite use the notebook and date indexes.
    case CondKind::Plain: return c.negate ? fmt::format("NOT COALESCE(({}), 0)", c.sql) : fmt::format("({})", c.sql);
    case CondKind::Scan: return c.sql;
  }
  return c.sql;
}

struct Assembled {
  std::string where;
  std::vector<SqlValue> params;
};

Assembled assemble(std::string_view trash_part, const std::vector<const Condition*>& conds, bool any) {
  Assembled out;
  // With nothing to join, only the trash test remains; an empty pair of parentheses after AND
  // would not be valid SQL.
  if (conds.empty()) {
    out.where = std::string(trash_part);
    return out;
  }
  std::string joined;
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i) joined += any ? " OR " : " AND ";
    joined += wrap(*conds[i]);
    out.params.insert(out.params.end(), conds[i]->values.begin(), conds[i]->values.end());
  }
  // The parentheses keep OR from escaping the trash test: two conditions give "n.deleted_at IS
  // NULL AND (a OR b)", so b alone cannot bring in a deleted note.
  out.where = fmt::format("{} AND ({})", trash_part, joined);
  return out;
}

// Notebooks by name or by stack; a trailing "*" on the value makes a prefix match.
Condition notebook_condition(const std::vector<NotebookRow>& notebooks, std::string value, bool by_stack) {
  // "work*" looks for names beginning with "work"; a lone "*" leaves an empty prefix, which fits
  // each notebook with a name or, by stack, each one that is in a stack.
  bool prefix = !value.empty() && value.back() == '*';
  if (prefix) value.pop_back();
  Condition c;
  std::vector<std::string> ids;
  for (const auto& nb : notebooks) {
    const std::string* name = &nb.name;
    if (by_stack) {
      if (!nb.stack) continue;
      name = &*nb.stack;
    }
    if (name->empty()) continue;
    if (name_matches(*name, value, prefix)) c.values.emplace_back(nb.id);
  }
  // When no name fits, the list is empty, which SQLite accepts as a test that is false for each
  // note. An unknown notebook thus finds nothing, and its negation excludes nothing.
  c.sql = fmt::format("n.notebook IN ({})", placeholders(c.values.size()));
  return c;
}

Condition tag_condition(const std::vector<TagRow>& tags, const std::string& value, bool prefix) {
  Condition c;
  c.kind = CondKind::Rowid;
  for (const auto& tag : tags) {
    bool match = name_matches(tag.name, value, prefix);
    // Synonyms are tried only until something matches, so a tag is listed once even if its name
    // and several synonyms fit.
    for (size_t i = 0; !match && i < tag.synonyms.size(); ++i) match = name_matches(tag.synonyms[i], value, prefix);
    if (match) c.values.emplace_back(tag.id);
  }
  c.sql = fmt::format("SELECT rid FROM note_tag_rids WHERE tag_id IN ({})", placeholders(c.values.size()));
  return c;
}

Condition resource_condition(const std::string& pattern) {
  Condition c;
  if (pattern == "*") {
    c.sql = "length(trim(n.mimes)) > 0";
    return c;
  }
  c.sql = "instr(n.mimes, ?) > 0";
  if (pattern.back() == '*')
    c.values.emplace_back(" " + pattern.substr(0, pattern.size() - 1));
  else
    c.values.emplace_back(" " + pattern + " ");
  return c;
}

}  // namespace

// `ids_sql` is written into the statement as it stands, so it may hold only fixed text, numbers
// made here or placeholders, never a value from the query.
std::string note_among(std::string_view ids_sql, bool negate) {
  return fmt::format("n.rowid {} (SELECT rid FROM note_list WHERE id IN ({}))", negate ? "NOT IN" : "IN", ids_sql);
}

std::string placeholders(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += i ? ", ?" : "?";
  return out;
}

// Only the stored name is lowercased. The prefix test compares bytes, so the caller has to pass a
// lowercase value: "wo" fits a stored "Work", "Wo" does not.
bool name_matches(std::string_view stored, std::string_view wanted, bool prefix) {
  std::string name = normalize_search_text(lowercase_full(stored));
  std::string value = normalize_search_text(std::string(wanted));
  if (prefix) return name.starts_with(value);
  return unicase_compare(name, value) == std::strong_ordering::equal;
}

std::expected<CompiledQuery, std::string> compile_query(SqliteConnection& conn, const ParsedQuery& query,
                                                        std::chrono::year_month_day today) {
  std::vector<std::string> positive;
  std::vector<Condition> conds;
  CompiledQuery out;
  bool trash = false;
  // An empty optional means not read yet, which differs from a table that was read and had no
  // rows.
  std::optional<std::vector<NotebookRow>> notebooks;
  std::optional<std::vector<TagRow>> tags;

  // Positive terms are collected for one shared match; a negated term gets its own NOT IN
  // subselect, so it stays out of `match_text` and of relevance order.
  auto text_condition = [&](const QueryToken& t, std::string expr) {
    if (t.negate)
      conds.push_back({std::string(kMatchSubquery), {std::move(expr)}, true, CondKind::Rowid});
    else
      positive.push_back(std::move(expr));
  };

  for (const QueryToken& t : query.tokens) {
    switch (t.kind) {
      case TokenKind::Text:
        text_condition(t, column_filter(Field::Everything, fts_quote(t.text, t.prefix), true));
        break;
      case TokenKind::InTitle:
        text_condition(t, column_filter(Field::Title, fts_quote(t.text, t.prefix), true));
        break;
      case TokenKind::Notebook:
      case TokenKind::Stack: {
        if (!notebooks) {
          auto read = read_notebooks(conn);
          if (!read) return std::unexpected(read.error());
          notebooks = std::move(*read);
        }
        Condition c = notebook_condition(*notebooks, t.text, t.kind == TokenKind::Stack);
        c.negate = t.negate;
        conds.push_back(std::move(c));
        break;
      }
      case TokenKind::Tag: {
        if (!tags) {
          auto read = read_tags(conn);
          if (!read) return std::unexpected(read.error());
          tags = std::move(*read);
        }
        Condition c = tag_condition(*tags, t.text, t.prefix);
        c.negate = t.negate;
        conds.push_back(std::move(c));
        break;
      }
      case TokenKind::Created:
      case TokenKind::Updated:
        // The date is a lower bound: "day-1" takes notes from yesterday's midnight on, and its
        // negation takes those before it.
        conds.push_back({t.kind == TokenKind::Created ? "n.created >= ?" : "n.updated >= ?",
                         {date_start_ms(t.date, today)},
                         t.negate,
                         CondKind::Plain});
        break;
      case TokenKind::Resource: {
        Condition c = resource_condition(t.text);
        c.negate = t.negate;
        conds.push_back(std::move(c));
        break;
      }
      case TokenKind::Source:
        // The column is lowercased but the bound text is not, so the token must already be in
        // lower case; the URL test below relies on the same.
        conds.push_back({"lower(n.source_kind) = ?", {t.text}, t.negate, CondKind::Plain});
        break;
      case TokenKind::SourceUrl:
        if (t.text == "*")
          conds.push_back({"length(n.source_url) > 0", {}, t.negate, CondKind::Plain});
        else
          conds.push_back({"instr(lower(n.source_url), ?) > 0", {t.text}, t.negate, CondKind::Plain});
        break;
      case TokenKind::Todo: {
        const char* sql = t.todo == TodoState::Done ? "n.todo_done > 0"
                          : t.todo == TodoState::Open ? "n.todo_open > 0"
                                                      : "n.has_todo = 1";
        conds.push_back({sql, {}, t.negate, CondKind::Plain});
        break;
      }
      case TokenKind::Encryption:
        conds.push_back({"n.has_encrypted = 1", {}, t.negate, CondKind::Plain});
        break;
      case TokenKind::Trash:
        // Trash chooses which notes are searched and is no condition of its own, so any-term logic
        // does not apply to it. Negation flips the flag, and the last such token wins.
        trash = t.flag != t.negate;
        break;
      case TokenKind::FieldRow: {
        // Built before the kind of row is known because it serves both ways: as the match itself,
        // or as the prefilter of a scanned row.
        auto e = fts_match_expr(t.field, t.mode, t.text, t.distance);
        if (t.mode == Mode::Exact || t.mode == Mode::Regex || t.field == Field::AttachmentName) {
          // The position in `scan_rows` doubles as the number under which the hits are stored, so
          // the first scanned row reads "WHERE row = 0".
          auto row = static_cast<int64_t>(out.scan_rows.size());
          out.scan_rows.push_back({t.text, e, t.distance, row, t.negate, t.mode, t.field});
          conds.push_back({note_among(fmt::format("SELECT id FROM adv_hits WHERE row = {}", row), t.negate),
                           {},
                           t.negate,
                           CondKind::Scan});
        } else if (e) {
          text_condition(t, std::move(*e));
        } else {
          // A row that yields no expression matches nothing; negated, the constant turns true and
          // the row excludes nothing.
          conds.push_back({"0", {}, t.negate, CondKind::Plain});
        }
        break;
      }
    }
  }

  std::optional<Condition> match;
  if (!positive.empty()) {
    std::string text;
    for (size_t i = 0; i < positive.size(); ++i) {
      if (i) text += query.any ? " OR " : " AND ";
      text += positive[i];
    }
    // Copied here because the next statement moves the text into the condition.
    out.match_text = text;
    match = Condition{std::string(kMatchSubquery), {std::move(text)}, false, CondKind::Rowid};
  }

  const char* trash_part = trash ? "n.deleted_at IS NOT NULL" : "n.deleted_at IS NULL";
  // These lists point into `match` and `conds`, so neither may change until the conditions are
  // assembled.
  std::vector<const Condition*> all, candidates;
  if (match) {
    all.push_back(&*match);
    candidates.push_back(&*match);
  }
  for (const auto& c : conds) {
    all.push_back(&c);
    // Leaving out a scan condition from an AND can only widen the result, so the candidates still
    // include each note that could match.
    if (c.kind != CondKind::Scan) candidates.push_back(&c);
  }
  Assembled where = assemble(trash_part, all, query.any);
  out.where = std::move(where.where);
  out.params = std::move(where.params);
  // Under OR a note may be found without matching the text, so this form exists only for all-terms
  // queries. The match was put first in `all`, which is why skipping one element removes it.
  if (match && !query.any) {
    std::vector<const Condition*> rest(all.begin() + 1, all.end());
    Assembled without_match = assemble(trash_part, rest, false);
    out.rest_where = std::move(without_match.where);
    out.rest_params = std::move(without_match.params);
  }
  // In an any-term query a scanned row can bring in a note that fits no other term, so only the
  // trash test may narrow the candidates.
  if (query.any) {
    out.candidate_where = trash_part;
  } else {
    Assembled cand = assemble(trash_part, candidates, false);
    out.candidate_where = std::move(cand.where);
    out.candidate_params = std::move(cand.params);
  }
  return out;
}

}  // namespace orvik
