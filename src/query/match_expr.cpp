#include "query/match_expr.hpp"

#include <fmt/format.h>

#include <unicode/uchar.h>

#include <vector>

#include "index/note_text.hpp"
#include "query/words.hpp"

namespace orvik {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A character the index's tokenizer never puts into a word: not a letter, digit, mark or private-use
// character. Only such a character may be taken for a word boundary; a mark or private-use
// character can sit inside an indexed word although the regular expression sees no word character.
bool fts_separator(char32_t c) {
  if (is_word_char(c)) return false;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK | U_GC_CO_MASK)) == 0;
}

bool ascii_letter_or_digit(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

enum class PieceKind { Literal, Break, Boundary };

struct Piece {
  PieceKind kind;
  std::u32string text;  // Literal only
};

// The pieces of a regular expression for its prefilter; nothing when the pattern's shape is
// beyond what the walk understands.
class PrefilterWalk {
 public:
  explicit PrefilterWalk(std::u32string pattern) : p_(std::move(pattern)) {}

  std::optional<std::vector<Piece>> run() {
    if (has_quoting() || has_extended_flag()) return std::nullopt;
    size_t i = 0;
    const size_t n = p_.size();
    while (i < n) {
      char32_t c = p_[i];
      switch (c) {
        case U'(': {
          auto end = skip_group(i);
          if (!end) return std::nullopt;
          add(PieceKind::Break);
          i = *end;
          continue;
        }
        case U'.': add(PieceKind::Break); break;
        case U'*':
        case U'?': shorten(); break;
        case U'+': plus(); break;
        case U'[': {
          auto end = skip_class(i);
          if (!end) return std::nullopt;
          add(PieceKind::Break);
          i = *end;
          continue;
        }
        case U'\\': i = escape(i); continue;
        case U'{': i = braces(i); continue;
        case U'|': return std::nullopt;
        case U'^':
        case U'$': add(PieceKind::Boundary); break;
        default:
          if (is_word_char(c)) {
            if (!pieces_.empty() && pieces_.back().kind == PieceKind::Literal)
              pieces_.back().text.push_back(c);
            else
              pieces_.push_back({PieceKind::Literal, std::u32string(1, c)});
          } else {
            add(fts_separator(c) ? PieceKind::Boundary : PieceKind::Break);
          }
      }
      ++i;
    }
    return std::move(pieces_);
  }

 private:
  void add(PieceKind kind) { pieces_.push_back({kind, {}}); }

  // "*", "?" or a minimum of 0: the last character or piece may be absent.
  void shorten() {
    if (pieces_.empty()) {
      add(PieceKind::Break);
    } else if (pieces_.back().kind != PieceKind::Literal) {
      pieces_.back().kind = PieceKind::Break;
    } else {
      pieces_.back().text.pop_back();
      if (pieces_.back().text.empty()) pieces_.pop_back();
      add(PieceKind::Break);
    }
  }

  // "+" or a minimum of 1 or more: the last character may repeat.
  void plus() {
    if (!pieces_.empty() && pieces_.back().kind == PieceKind::Literal) add(PieceKind::Break);
  }

  // "\Q...\E" quotes anything, parentheses and classes included; such a pattern gets no
  // prefilter rather than a walk that misreads it.
  bool has_quoting() const {
    for (size_t i = 0; i + 1 < p_.size(); ++i) {
      if (p_[i] != U'\\') continue;
      if (p_[i + 1] == U'Q') return true;
      ++i;
    }
    return false;
  }

  // Inline flags after "(?" up to ")" or ":"; an "x" (extended mode: white space and comments
  // ignored) changes what every character means.
  bool has_extended_flag() const {
    for (size_t i = 0; i + 1 < p_.size(); ++i) {
      if (p_[i] != U'(' || p_[i + 1] != U'?') continue;
      for (size_t k = i + 2; k < p_.size() && p_[k] != U')' && p_[k] != U':'; ++k)
        if (p_[k] == U'x') return true;
    }
    return false;
  }

  // From "[" to just after its "]"; nothing when unclosed. A "^" and a "]" right after the "["
  // belong to the class; POSIX names such as "[:alpha:]" are skipped whole.
  std::optional<size_t> skip_class(size_t open) const {
    const size_t n = p_.size();
    size_t k = open + 1;
    if (k < n && p_[k] == U'^') ++k;
    if (k < n && p_[k] == U']') ++k;
    while (k < n && p_[k] != U']') {
      if (p_[k] == U'\\') {
        k += 2;
        continue;
      }
      if (p_[k] == U'[' && k + 1 < n && (p_[k + 1] == U':' || p_[k + 1] == U'.' || p_[k + 1] == U'=')) {
        char32_t kind = p_[k + 1];
        size_t j = k + 2;
        while (j + 1 < n && !(p_[j] == kind && p_[j + 1] == U']')) ++j;
        if (j + 1 < n) {
          k = j + 2;
          continue;
        }
      }
      ++k;
    }
    if (k >= n) return std::nullopt;
    return k + 1;
  }

  // From "(" to just after its matching ")"; nothing when unbalanced.
  std::optional<size_t> skip_group(size_t open) const {
    const size_t n = p_.size();
    size_t depth = 1;
    size_t k = open + 1;
    while (k < n) {
      char32_t c = p_[k];
      if (c == U'\\') {
        k += 2;
        continue;
      }
      if (c == U'[') {
        auto end = skip_class(k);
        if (!end) return std::nullopt;
        k = *end;
        continue;
      }
      if (c == U'(') ++depth;
      if (c == U')' && --depth == 0) return k + 1;
      ++k;
    }
    return std::nullopt;
  }

  size_t escape(size_t at) {
    const size_t n = p_.size();
    if (at + 1 >= n) {
      add(PieceKind::Boundary);
      return n;
    }
    char32_t e = p_[at + 1];
    static constexpr std::u32string_view kBoundaryEscapes = U"AWZbefnrstvz";
    // Escapes with a braced argument (\p{L}, \x{e9}, \o{101}, \N{U+41}, \g{1}, \k{name}): the
    // argument is part of the escape, never text the note must contain.
    static constexpr std::u32string_view kBracedEscapes = U"pPxoNgk";
    if (kBracedEscapes.find(e) != std::u32string_view::npos && at + 2 < n && p_[at + 2] == U'{') {
      size_t close = p_.find(U'}', at + 3);
      add(PieceKind::Break);
      return close == std::u32string::npos ? n : close + 1;
    }
    if (kBoundaryEscapes.find(e) != std::u32string_view::npos)
      add(PieceKind::Boundary);
    else if (ascii_letter_or_digit(e) || is_word_char(e))
      add(PieceKind::Break);
    else
      add(fts_separator(e) ? PieceKind::Boundary : PieceKind::Break);
    return at + 2;
  }

  // A repetition count "{min}", "{min,}", "{min,max}" (also "{,max}", which newer engines read as
  // a minimum of 0). Anything else: "{" is an ordinary character.
  size_t braces(size_t open) {
    size_t close = p_.find(U'}', open + 1);
    if (close != std::u32string::npos) {
      std::string body = u32_to_utf8(std::u32string_view(p_).substr(open + 1, close - open - 1));
      size_t comma = body.find(',');
      std::string_view min_text = std::string_view(body).substr(0, comma);
      while (!min_text.empty() && min_text.front() == ' ') min_text.remove_prefix(1);
      while (!min_text.empty() && min_text.back() == ' ') min_text.remove_suffix(1);
      std::optional<uint64_t> min;
      if (min_text.empty() && comma != std::string::npos) {
        min = 0;
      } else {
        if (!min_text.empty() && min_text.front() == '+') min_text.remove_prefix(1);
        if (!min_text.empty() && min_text.size() <= 10) {
          uint64_t v = 0;
          bool ok = true;
          for (char c : min_text) {
            if (c < '0' || c > '9') ok = false;
            v = v * 10 + static_cast<uint64_t>(c - '0');
          }
          if (ok && v <= UINT32_MAX) min = v;
        }
      }
      if (min) {
        if (*min == 0)
          shorten();
        else
          plus();
        return close + 1;
      }
    }
    add(PieceKind::Boundary);
    return open + 1;
  }

  std::u32string p_;
  std::vector<Piece> pieces_;
};

std::optional<std::string> regex_prefilter(Field field, std::string_view pattern) {
  auto pieces = PrefilterWalk(utf8_to_u32(pattern)).run();
  if (!pieces) return std::nullopt;
  std::vector<std::string> terms;
  for (size_t i = 0; i < pieces->size(); ++i) {
    const Piece& piece = (*pieces)[i];
    if (piece.kind != PieceKind::Literal) continue;
    if (i == 0 || (*pieces)[i - 1].kind != PieceKind::Boundary) continue;
    std::string literal = u32_to_utf8(piece.text);
    if (i + 1 < pieces->size() && (*pieces)[i + 1].kind == PieceKind::Boundary)
      terms.push_back(fts_quote(literal, false));
    else if (piece.text.size() > 1)
      terms.push_back(fts_quote(literal, true));
  }
  if (terms.empty()) return std::nullopt;
  return column_filter(field, join(terms, " AND "), terms.size() == 1);
}

}  // namespace

std::string fts_quote(std::string_view text, bool prefix) {
  std::string normalized = normalize_search_text(std::string(text));
  std::string out;
  out.reserve(normalized.size() + 3);
  out.push_back('"');
  for (char c : normalized) {
    if (c == '"')
      out += "\"\"";
    else if (c == '\0')
      out.push_back(' ');
    else
      out.push_back(c);
  }
  out.push_back('"');
  if (prefix) out.push_back('*');
  return out;
}

std::string_view fts_column_set(Field field) {
  switch (field) {
    case Field::Everything: return "{title body tags notebook ocr url}";
    case Field::Title: return "title";
    case Field::Body: return "body";
    case Field::Tags: return "tags";
    case Field::Notebook: return "notebook";
    case Field::Ocr: return "ocr";
    case Field::Url: return "url";
    case Field::AttachmentName: return "body";
  }
  return "body";
}

std::string column_filter(Field field, std::string_view expr, bool single_term) {
  if (single_term) return fmt::format("{} : {}", fts_column_set(field), expr);
  return fmt::format("{} : ({})", fts_column_set(field), expr);
}

std::optional<std::string> fts_match_expr(Field field, Mode mode, std::string_view value,
                                          std::optional<uint32_t> distance) {
  if (mode == Mode::Regex) return regex_prefilter(field, value);

  std::vector<std::string> words;
  for (auto& piece : split_white(value))
    if (has_word_char(piece)) words.push_back(std::move(piece));
  if (words.empty()) return std::nullopt;

  auto quoted_each = [&](bool prefix) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(fts_quote(w, prefix));
    return out;
  };
  std::string expr;
  bool single = words.size() == 1;
  switch (mode) {
    case Mode::AllWords: expr = join(quoted_each(false), " AND "); break;
    case Mode::AnyWord: expr = join(quoted_each(false), " OR "); break;
    case Mode::Prefix: expr = join(quoted_each(true), " AND "); break;
    case Mode::Near:
      if (single)
        expr = fts_quote(words[0], false);
      else
        expr = fmt::format("NEAR({}, {})", join(quoted_each(false), " "), distance.value_or(10));
      break;
    case Mode::Phrase:
    case Mode::Exact:
      expr = fts_quote(join(words, " "), false);
      single = true;
      break;
    case Mode::Regex: break;
  }
  return column_filter(field, expr, single);
}

}  // namespace orvik
