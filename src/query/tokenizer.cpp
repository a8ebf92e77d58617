/*
 * Turns the typed query into tokens in two passes over decoded code points. split_raw cuts the
 * text into pieces and settles negation, field prefix and quoting; finish then interprets each
 * piece by its field and answers nothing for a value it cannot use. tokenize_query joins the two
 * and turns "any:" into a flag instead of a token. Both passes use the same row-term lookups, so a
 * dotted prefix accepted while splitting is understood when it is finished.
 */
#include "query/tokenizer.hpp"

#include <array>

#include "query/words.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

// Apart from "any", which tokenize_query consumes, each name needs its own branch in finish:
// without one it would reach the row-term branch, which does not know it, and the token would be
// dropped.
constexpr std::array<std::string_view, 13> kFieldPrefixes = {
    "any",     "tag",     "todo",     "stack",    "trash",     "source",    "intitle",
    "created", "updated", "notebook", "resource", "sourceurl", "encryption"};

// The text keeps its typed case, because free text and row terms pass it on unchanged; finish
// lowercases a copy for the other fields.
struct RawToken {
  std::u32string text;
  std::string field;  // lowercased; empty when none
  bool negate = false;
  bool quoted = false;
};

bool white(char32_t c) { return is_unicode_white_space(c); }

// Reads a phrase whose opening quote is at `quote`. Two quotes in a row stand for one; without a
// closing quote the phrase runs to the end. Answers the phrase and the position after it.
std::pair<std::u32string, size_t> read_phrase(const std::u32string& s, size_t quote) {
  std::u32string out;
  size_t k = quote + 1;
  while (k < s.size()) {
    if (s[k] == U'"') {
      // Looking one character ahead tells a doubled quote from a closing one: "a ""b""" reads as a
      // "b".
      if (k + 1 < s.size() && s[k + 1] == U'"') {
        out.push_back(U'"');
        k += 2;
        continue;
      }
      return {std::move(out), k + 1};
    }
    out.push_back(s[k++]);
  }
  return {std::move(out), s.size()};
}

bool is_field_prefix(std::string_view low) {
  for (auto name : kFieldPrefixes)
    if (name == low) return true;
  // A dotted name counts only if both halves are known, so "title.exact:" is a prefix while
  // "title.foo:" stays ordinary text.
  size_t dot = low.find('.');
  if (dot == std::string_view::npos) return false;
  return row_term_field(low.substr(0, dot)) && row_term_mode(low.substr(dot + 1));
}

std::vector<RawToken> split_raw(const std::u32string& s) {
  std::vector<RawToken> out;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (white(s[i])) {
      ++i;
      continue;
    }
    RawToken tok;
    size_t start = i;
    // A "-" at the end or before white space negates nothing and is read as text. The check also
    // guarantees that s[start] exists below.
    if (s[i] == U'-' && i + 1 < n && !white(s[i + 1])) {
      tok.negate = true;
      start = i + 1;
    }
    if (s[start] == U'"') {
      auto [phrase, next] = read_phrase(s, start);
      tok.text = std::move(phrase);
      tok.quoted = true;
      out.push_back(std::move(tok));
      // The next token starts right after the closing quote, even without white space: "a"b gives
      // two tokens.
      i = next;
      continue;
    }
    size_t j = start;
    while (j < n && !white(s[j])) {
      char32_t c = s[j];
      if (tok.field.empty() && c == U':' && !tok.text.empty()) {
        std::string low = lowercase_full(u32_to_utf8(tok.text));
        if (is_field_prefix(low)) {
          tok.field = std::move(low);
          tok.text.clear();
          ++j;
          if (j < n && s[j] == U'"') {
            auto [phrase, next] = read_phrase(s, j);
            tok.text = std::move(phrase);
            tok.quoted = true;
            j = next;
            break;
          }
          continue;
        }
      }
      tok.text.push_back(c);
      ++j;
    }
    out.push_back(std::move(tok));
    i = j;
  }
  return out;
}

// A term of free text: an unquoted trailing "*" makes a prefix and other stars go; a term needs a
// letter or digit.
std::optional<QueryToken> parse_term(TokenKind kind, std::string v, bool quoted) {
  QueryToken t;
  t.kind = kind;
  t.quoted = quoted;
  if (!quoted) {
    // The trailing star has to be taken off before the others are erased, or the prefix mark would
    // be lost: foo*bar* becomes foobar with prefix set, and a lone * ends up empty and is dropped.
    if (!v.empty() && v.back() == '*') {
      t.prefix = true;
      v.pop_back();
    }
    std::erase(v, '*');
  }
  if (!has_word_char(v)) return std::nullopt;
  t.text = std::move(v);
  return t;
}

std::optional<QueryToken> finish(const RawToken& raw) {
  std::string v = u32_to_utf8(raw.text);
  // Taken before v is moved from in the branches below.
  std::string low = lowercase_full(v);
  const std::string& f = raw.field;
  auto with_text = [&](TokenKind kind) -> std::optional<QueryToken> {
    if (low.empty()) return std::nullopt;
    QueryToken t;
    t.kind = kind;
    t.text = low;
    return t;
  };

  std::optional<QueryToken> t;
  if (f.empty()) {
    t = parse_term(TokenKind::Text, std::move(v), raw.quoted);
  } else if (f == "tag") {
    if (low.empty()) return std::nullopt;
    t = QueryToken{};
    t->kind = TokenKind::Tag;
    // The empty check above makes back() valid. An unquoted tag:* passes with empty text and
    // prefix set; a quoted star stays part of the name.
    if (low.back() == '*' && !raw.quoted) {
      low.pop_back();
      t->prefix = true;
    }
    t->text = std::move(low);
  } else if (f == "todo") {
    t = QueryToken{};
    t->kind = TokenKind::Todo;
    if (low == "true")
      t->todo = TodoState::Done;
    else if (low == "false")
      t->todo = TodoState::Open;
    else if (low == "*")
      t->todo = TodoState::Any;
    else
      return std::nullopt;
  } else if (f == "stack") {
    t = with_text(TokenKind::Stack);
  } else if (f == "notebook") {
    t = with_text(TokenKind::Notebook);
  } else if (f == "resource") {
    t = with_text(TokenKind::Resource);
  } else if (f == "source") {
    t = with_text(TokenKind::Source);
  } else if (f == "sourceurl") {
    t = with_text(TokenKind::SourceUrl);
  } else if (f == "trash") {
    t = QueryToken{};
    t->kind = TokenKind::Trash;
    // A bare "trash:" means the same as "trash:true".
    if (low.empty() || low == "*" || low == "true")
      t->flag = true;
    else if (low == "false")
      t->flag = false;
    else
      return std::nullopt;
  } else if (f == "intitle") {
    t = parse_term(TokenKind::InTitle, std::move(v), raw.quoted);
  } else if (f == "created" || f == "updated") {
    auto date = parse_query_date(low);
    if (!date) return std::nullopt;
    t = QueryToken{};
    t->kind = f == "created" ? TokenKind::Created : TokenKind::Updated;
    t->date = *date;
  } else if (f == "encryption") {
    // Whatever value follows the prefix is ignored.
    t = QueryToken{};
    t->kind = TokenKind::Encryption;
  } else {
    // "<field>.<mode>", already checked by the first pass.
    if (v.empty()) return std::nullopt;
    size_t dot = f.find('.');
    auto field = row_term_field(std::string_view(f).substr(0, dot));
    auto mode = row_term_mode(std::string_view(f).substr(dot + 1));
    if (!field || !mode) return std::nullopt;
    t = QueryToken{};
    t->kind = TokenKind::FieldRow;
    t->text = std::move(v);
    t->quoted = raw.quoted;
    t->field = *field;
    t->mode = mode->mode;
    t->distance = mode->distance;
  }
  // Negation is set once here for all kinds, so the branches need not carry it over.
  if (t) t->negate = raw.negate;
  return t;
}

}  // namespace

std::optional<Field> row_term_field(std::string_view name) {
  std::string low = lowercase_full(name);
  if (low == "all" || low == "everything") return Field::Everything;
  if (low == "title") return Field::Title;
  if (low == "body" || low == "text") return Field::Body;
  if (low == "tag" || low == "tags") return Field::Tags;
  if (low == "notebook") return Field::Notebook;
  if (low == "ocr") return Field::Ocr;
  if (low == "url") return Field::Url;
  if (low == "attachment" || low == "attachment_name") return Field::AttachmentName;
  return std::nullopt;
}

std::optional<RowTermMode> row_term_mode(std::string_view name) {
  std::string low = lowercase_full(name);
  std::string_view s = low;
  if (!s.starts_with("near")) {
    for (Mode m : {Mode::AllWords, Mode::AnyWord, Mode::Phrase, Mode::Exact, Mode::Prefix, Mode::Regex})
      if (mode_name(m) == s) return RowTermMode{m, std::nullopt};
    return std::nullopt;
  }
  // What follows "near" may be nothing (no distance given), digits, or "+" and digits: near5 and
  // near+5 both give 5, while near+ alone is refused.
  s.remove_prefix(4);
  if (s.empty()) return RowTermMode{Mode::Near, std::nullopt};
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit value cannot overflow however many digits follow: 4294967295 is accepted, 4294967296
    // is not.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return RowTermMode{Mode::Near, static_cast<uint32_t>(v)};
}

ParsedQuery tokenize_query(std::string_view text) {
  ParsedQuery q;
  for (const RawToken& raw : split_raw(utf8_to_u32(text))) {
    // Any value or leading "-" on this token is discarded: any:foo sets the flag and does not
    // search for foo.
    if (raw.field == "any") {
      q.any = true;
      continue;
    }
    if (auto t = finish(raw)) q.tokens.push_back(std::move(*t));
  }
  return q;
}

}  // namespace orvik
