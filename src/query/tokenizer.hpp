// The first stage of the query language: the text typed into the search field becomes a list of
// typed tokens and one flag. Tokenizing never fails: a token that carries nothing usable is dropped,
// and anything that does not look like a field prefix is searched as text.
//
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/builder.hpp"
#include "query/dates.hpp"

namespace orvik {

enum class TodoState { Done, Open, Any };

// The kinds in the order the compiler handles them.
enum class TokenKind {
  Text,        // text, quoted, prefix
  InTitle,     // text, quoted, prefix
  Notebook,    // text: the name, lowercased
  Stack,       // text: the stack name, lowercased
  Tag,         // text: the name, lowercased; prefix
  Created,     // date
  Updated,     // date
  Resource,    // text: MIME pattern, lowercased
  Source,      // text: source kind, lowercased
  SourceUrl,   // text, lowercased
  Todo,        // todo
  Encryption,  // no data
  Trash,       // flag
  FieldRow,    // text: the row value as typed; field, mode, distance
};

struct QueryToken {
  TokenKind kind = TokenKind::Text;
  bool negate = false;  // written with a leading "-"
  std::string text;
  bool quoted = false;
  bool prefix = false;
  DateSpec date;
  TodoState todo = TodoState::Any;
  bool flag = false;
  Field field = Field::Everything;
  Mode mode = Mode::AllWords;
  std::optional<uint32_t> distance;

  friend bool operator==(const QueryToken&, const QueryToken&) = default;
};

struct ParsedQuery {
  std::vector<QueryToken> tokens;  // in the order of the query text
  bool any = false;                // an `any:` occurred: conditions combine with OR

  friend bool operator==(const ParsedQuery&, const ParsedQuery&) = default;
};

ParsedQuery tokenize_query(std::string_view text);

// The row-term names of `<field>.<mode>:` (case is ignored): "all"/"everything", "title",
// "body"/"text", "tag"/"tags", "notebook", "ocr", "url", "attachment"/"attachment_name"; and
// "all_words", "any_word", "phrase", "exact", "prefix", "regex", "near", "near<digits>",
// "near+<digits>" (a 32-bit distance).
std::optional<Field> row_term_field(std::string_view name);
struct RowTermMode {
  Mode mode;
  std::optional<uint32_t> distance;
};
std::optional<RowTermMode> row_term_mode(std::string_view name);

}  // namespace orvik
