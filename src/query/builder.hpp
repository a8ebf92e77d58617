// The search builder's records as the front end sends them: rows (a field, a way of matching and a
// value), the logic that combines the positive rows, and the filters. Shared by the query language
// (a row can be written inside query text), the match expressions, the note scan and the builder's
// conditions.
//
// The readers take the parsed argument value. Unknown keys are ignored; a missing required key or a
// value of the wrong JSON type is refused with a text in the manner of a JSON reader
// ("rows[1]: missing field `mode`"). Duplicate keys cannot be seen here: the parser that made the
// value has already kept one of them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace orvik {

// Where a row looks. The order is part of the format.
enum class Field { Everything, Title, Body, Tags, Notebook, Ocr, Url, AttachmentName };
// How a row matches. The order is part of the format.
enum class Mode { AllWords, AnyWord, Phrase, Near, Exact, Prefix, Regex };

struct Row {
  Field field = Field::Everything;
  Mode mode = Mode::AllWords;
  std::string value;
  bool negate = false;
  std::optional<uint32_t> distance;  // words apart, for Mode::Near

  friend bool operator==(const Row&, const Row&) = default;
};

enum class Logic { And, Or };

struct Filters {
  std::optional<std::string> notebook;    // a trailing "*" makes it a prefix
  std::optional<std::string> stack;       // likewise
  std::vector<std::string> tags;          // all required; a trailing "*" makes one a prefix
  std::optional<std::string> created;     // a date value of the query language
  std::optional<std::string> updated;
  bool encryption = false;
  std::optional<std::string> source;      // source kind, compared whole
  std::optional<std::string> source_url;  // "sourceUrl": contained text, "*" any URL
  std::optional<std::string> todo;        // "true", "false" or "*"
  std::optional<std::string> resource;    // MIME type, "*" any, "type/*" a prefix
  bool trash = false;

  friend bool operator==(const Filters&, const Filters&) = default;
};

// The wire names ("everything", "all_words", ...).
std::string_view field_name(Field field);
std::string_view mode_name(Mode mode);
std::optional<Field> field_from_name(std::string_view name);
std::optional<Mode> mode_from_name(std::string_view name);

// One `Row` object.
std::expected<Row, std::string> deserialize_row(const Json& value);
// The `rows` argument: an array of `Row`.
std::expected<std::vector<Row>, std::string> deserialize_rows(const Json& value);
// The `logic` argument: "and" or "or", or an object whose only key is one of them with null.
std::expected<Logic, std::string> deserialize_logic(const Json& value);
// The `filters` argument.
std::expected<Filters, std::string> deserialize_filters(const Json& value);

}  // namespace orvik
