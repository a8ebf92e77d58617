/*
 * Translates searches in both directions between query text and the builder's rows and filters.
 * query_to_rows sends each token either to a row or to a filter and normalises the result at the
 * end. rows_to_query normalises first, then writes each row in a short spelling where one fits,
 * and otherwise as the full term from row_to_query_text. The two directions mirror each other:
 * both derive the mode of unmarked words from the and/or logic, so a change to one spelling or
 * mode usually needs its counterpart in the other.
 */
#include "search/convert.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "query/advanced.hpp"
#include "query/dates.hpp"
#include "query/tokenizer.hpp"
#include "query/words.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

std::string negation_refusal(std::string_view name) {
  return fmt::format("the search builder cannot negate the {} filter: remove \"-\"", name);
}

// A single-valued filter of the query: the first value it was given.
struct Slot {
  std::string_view name;
  // Points into the Filters that query_to_rows is filling, so a Slot must not outlive them.
  std::optional<std::string>* value;
};

std::expected<void, std::string> fill_slot(const Slot& slot, std::string value) {
  // Repeating a filter with the same value is accepted. The comparison is exact, so values that
  // differ only in case count as two.
  if (*slot.value && **slot.value != value)
    return std::unexpected(fmt::format("two {} filters in one query: {} and {}", slot.name, **slot.value, value));
  *slot.value = std::move(value);
  return {};
}

std::string_view todo_text(TodoState state) {
  switch (state) {
    case TodoState::Done: return "true";
    case TodoState::Open: return "false";
    // Any leaves the switch and shares the "*" below.
    case TodoState::Any: break;
  }
  return "*";
}

// The quoting the tokenizer reads back: a double quote inside is doubled.
std::string quote_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string_view field_term_name(Field field) {
  // Query text spells this field "attachment", while builder_search_json writes what field_name
  // gives.
  return field == Field::AttachmentName ? std::string_view("attachment") : field_name(field);
}

std::string mode_term_name(const Row& row) {
  // The distance is part of the mode's name: 5 gives "near5". A Near row without a distance keeps
  // the plain mode name.
  if (row.mode == Mode::Near && row.distance) return fmt::format("near{}", *row.distance);
  return std::string(mode_name(row.mode));
}

// The prefix is repeated before each part: "a" and "b" with "intitle:" give "intitle:a intitle:b".
std::string convert_join(const std::vector<std::string>& parts, std::string_view prefix = {}) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out.push_back(' ');
    out += prefix;
    out += part;
  }
  return out;
}

// Appends a row made from a plain or intitle: term.
void add_text_term(const QueryToken& token, Field field, Mode word_mode, std::vector<Row>& rows,
                   std::map<Field, size_t>& word_rows) {
  Row row;
  row.field = field;
  row.value = token.text;
  row.negate = token.negate;
  if (token.quoted) {
    row.mode = token.negate ? Mode::AllWords : Mode::Phrase;
  } else if (token.prefix) {
    row.mode = token.negate ? Mode::AllWords : Mode::Prefix;
  } else if (token.negate) {
    // Negation is a flag of the whole row, so a negated word gets its own row and is not entered
    // in word_rows; otherwise later plain words would be joined to it.
    row.mode = Mode::AllWords;
  } else {
    // Words of one field collect into one row, in the order in which they stand.
    if (auto found = word_rows.find(field); found != word_rows.end()) {
      // In the query a "x y" b, the first word opens row 0, the phrase becomes row 1, and "b" is
      // added to row 0, which then holds "a b".
      rows[found->second].value += ' ';
      rows[found->second].value += token.text;
      return;
    }
    row.mode = word_mode;
    // This is the position the row takes in the push_back below. An index is kept rather than a
    // pointer because the vector may move its rows as it grows.
    word_rows[field] = rows.size();
  }
  rows.push_back(std::move(row));
}

}  // namespace

bool is_bare_word(std::string_view text) {
  // Empty text is refused here too, since it holds no word character.
  if (!has_word_char(text) || text.starts_with('-')) return false;
  if (text.find_first_of(":\"*") != std::string_view::npos) return false;
  // White space is tested on code points, because characters such as U+3000 take several bytes in
  // UTF-8.
  for (char32_t c : utf8_to_u32(text))
    if (is_unicode_white_space(c)) return false;
  return true;
}

// A negated attachment row in Near mode with distance 3 and value a b becomes -attachment.near3:"a
// b".
std::string row_to_query_text(const Row& row) {
  return fmt::format("{}{}.{}:{}", row.negate ? "-" : "", field_term_name(row.field), mode_term_name(row),
                     quote_value(row.value));
}

std::expected<BuilderSearch, std::string> query_to_rows(std::string_view query) {
  ParsedQuery parsed = tokenize_query(query);
  BuilderSearch out;
  out.logic = parsed.any ? Logic::Or : Logic::And;
  const Mode word_mode = parsed.any ? Mode::AnyWord : Mode::AllWords;
  Filters& f = out.filters;
  std::map<Field, size_t> word_rows;

  for (const QueryToken& t : parsed.tokens) {
    // A case either handles its token and continues, or sets the slot and breaks to the shared
    // checks after the switch. Those dereference the slot without testing it, so a new token kind
    // must do one or the other.
    std::optional<Slot> slot;
    std::string value = t.text;
    switch (t.kind) {
      case TokenKind::Text:
        add_text_term(t, Field::Everything, word_mode, out.rows, word_rows);
        continue;
      case TokenKind::InTitle:
        add_text_term(t, Field::Title, word_mode, out.rows, word_rows);
        continue;
      case TokenKind::FieldRow:
        // A row term brings its own mode and is left out of word_rows, so plain words are not
        // joined to it.
        out.rows.push_back(Row{t.field, t.mode, t.text, t.negate, t.distance});
        continue;
      case TokenKind::Tag: {
        if (t.negate) return std::unexpected(negation_refusal("tag"));
        // The star marks a prefix inside the tag list: the prefix "wo" is stored as "wo*".
        // rows_to_query recognises it by that ending.
        std::string tag = t.prefix ? t.text + "*" : t.text;
        if (std::find(f.tags.begin(), f.tags.end(), tag) == f.tags.end()) f.tags.push_back(std::move(tag));
        continue;
      }
      case TokenKind::Encryption:
        if (t.negate) return std::unexpected(negation_refusal("encryption"));
        f.encryption = true;
        continue;
      // Negation is allowed here because the flag has just two values: a negated term with a true
      // flag sets false, and one with a false flag sets true.
      case TokenKind::Trash:
        // The last trash: term decides.
        f.trash = t.negate ? !t.flag : t.flag;
        continue;
      case TokenKind::Notebook: slot = Slot{"notebook", &f.notebook}; break;
      case TokenKind::Stack: slot = Slot{"stack", &f.stack}; break;
      case TokenKind::Resource: slot = Slot{"resource", &f.resource}; break;
      case TokenKind::Source: slot = Slot{"source", &f.source}; break;
      case TokenKind::SourceUrl: slot = Slot{"sourceurl", &f.source_url}; break;
      case TokenKind::Created:
        slot = Slot{"created", &f.created};
        // The date goes back to text before fill_slot sees it, so two created terms are compared
        // in that form.
        value = relative_date(t.date);
        break;
      case TokenKind::Updated:
        slot = Slot{"updated", &f.updated};
        value = relative_date(t.date);
        break;
      case TokenKind::Todo:
        slot = Slot{"todo", &f.todo};
        value = std::string(todo_text(t.todo));
        break;
    }
    if (t.negate) return std::unexpected(negation_refusal(slot->name));
    if (auto r = fill_slot(*slot, std::move(value)); !r) return std::unexpected(r.error());
  }

  // Normalising has to wait until the loop is done, because word_rows holds positions in out.rows.
  out.rows = normalize_rows(out.rows);
  out.filters = normalize_filters(out.filters);
  return out;
}

std::expected<std::string, std::string> rows_to_query(const BuilderSearch& search) {
  const std::vector<Row> rows = normalize_rows(search.rows);
  const Filters f = normalize_filters(search.filters);
  // Only a check: a filter the builder's search could not compile is refused here too.
  if (auto tokens = filters_sql(f); !tokens) return std::unexpected(tokens.error());

  const bool logic_or = search.logic == Logic::Or;
  // The mode query_to_rows gives unmarked words under the same logic. Only rows in this mode can
  // be written as bare words without changing their mode.
  const Mode d = logic_or ? Mode::AnyWord : Mode::AllWords;
  // Bare words of one field are read back as one row. Two plain rows "a b" and "c" would return as
  // "a b c", so the short spelling is used only when the field has a single such row.
  auto count_plain = [&](Field field) {
    return std::count_if(rows.begin(), rows.end(),
                         [&](const Row& r) { return r.field == field && r.mode == d && !r.negate; });
  };
  const auto e_count = count_plain(Field::Everything);
  const auto t_count = count_plain(Field::Title);

  std::vector<std::string> parts;
  if (logic_or) parts.emplace_back("any:");

  for (const Row& row : rows) {
    const std::vector<std::string> words = split_white(row.value);
    // all_of holds for an empty list, so a value without words has to be excluded separately.
    const bool bare = !words.empty() && std::all_of(words.begin(), words.end(), is_bare_word);
    const bool one_bare = words.size() == 1 && bare;
    const std::string neg = row.negate ? "-" : "";
    std::optional<std::string> part;
    if (row.field == Field::Everything || row.field == Field::Title) {
      const bool title = row.field == Field::Title;
      const std::string_view in = title ? "intitle:" : "";
      if (row.mode == d && !row.negate) {
        if ((title ? t_count : e_count) == 1 && bare) part = convert_join(words, in);
      } else if (row.mode == Mode::AllWords && row.negate) {
        // Only one word fits this form, because "-a -b" would be read back as two rows.
        if (one_bare) part = fmt::format("-{}{}", in, words[0]);
      } else if (row.mode == Mode::Phrase) {
        // A phrase without any letter or digit gets no short spelling and goes out as a row term.
        if (has_word_char(row.value)) part = fmt::format("{}{}{}", neg, in, quote_value(row.value));
      } else if (row.mode == Mode::Prefix) {
        if (one_bare) part = fmt::format("{}{}{}*", neg, in, words[0]);
      }
    }
    // An empty part means that no short spelling fits: another field or mode, a value that is not
    // bare, or several plain rows for the field.
    parts.push_back(part ? std::move(*part) : row_to_query_text(row));
  }

  if (f.notebook) parts.push_back("notebook:" + quote_value(*f.notebook));
  if (f.stack) parts.push_back("stack:" + quote_value(*f.stack));
  for (const auto& tag : f.tags) {
    if (tag.ends_with('*')) {
      // The star must stand outside quotes to mark a prefix, so the rest is written unquoted and
      // has to be a bare word.
      std::string_view prefix(tag.data(), tag.size() - 1);
      if (!is_bare_word(prefix))
        return std::unexpected(fmt::format(
            "tag prefix \"{}\" cannot be written into the query text: it contains a space or a quote", prefix));
      parts.push_back(fmt::format("tag:{}*", prefix));
    } else {
      parts.push_back("tag:" + quote_value(tag));
    }
  }
  if (f.created) parts.push_back("created:" + *f.created);
  if (f.updated) parts.push_back("updated:" + *f.updated);
  if (f.resource) parts.push_back("resource:" + quote_value(*f.resource));
  if (f.source) parts.push_back("source:" + quote_value(*f.source));
  if (f.source_url) parts.push_back("sourceurl:" + quote_value(*f.source_url));
  if (f.todo) parts.push_back("todo:" + *f.todo);
  if (f.encryption) parts.emplace_back("encryption:");
  if (f.trash) parts.emplace_back("trash:true");
  return convert_join(parts);
}

OrderedJson builder_search_json(const BuilderSearch& search) {
  // An absent value is written as null, so the members are the same for every search.
  auto opt = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson rows = OrderedJson::array();
  for (const Row& row : search.rows) {
    OrderedJson r = OrderedJson::object();
    r["field"] = field_name(row.field);
    r["mode"] = mode_name(row.mode);
    r["value"] = row.value;
    r["negate"] = row.negate;
    r["distance"] = row.distance ? OrderedJson(*row.distance) : OrderedJson(nullptr);
    rows.push_back(std::move(r));
  }
  const Filters& f = search.filters;
  OrderedJson filters = OrderedJson::object();
  filters["notebook"] = opt(f.notebook);
  filters["stack"] = opt(f.stack);
  filters["tags"] = f.tags;
  filters["created"] = opt(f.created);
  filters["updated"] = opt(f.updated);
  filters["resource"] = opt(f.resource);
  filters["trash"] = f.trash;
  filters["source"] = opt(f.source);
  filters["sourceUrl"] = opt(f.source_url);
  filters["todo"] = opt(f.todo);
  filters["encryption"] = f.encryption;
  OrderedJson out = OrderedJson::object();
  out["rows"] = std::move(rows);
  out["logic"] = search.logic == Logic::Or ? "or" : "and";
  out["filters"] = std::move(filters);
  return out;
}

}  // namespace orvik
