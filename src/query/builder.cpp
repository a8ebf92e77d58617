/*
 * Reads parsed JSON arguments into rows, logic and filters, and converts the enums to and from
 * their wire names. The small readers report only what is wrong with a value; each caller puts its
 * key or index in front, so a text such as "rows[1]: mode: invalid type: null, expected a string"
 * grows from the inside out. Reading stops at the first error, and keys that may be absent leave
 * the defaults of the record in place.
 */
#include "query/builder.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace orvik {
namespace {

// A name's position is the numeric value of its Field, in both directions: "title" at index 1 is
// Field::Title. Change the enum and this table together, or names silently shift to other fields.
constexpr std::array<std::string_view, 8> kFieldNames = {"everything", "title", "body",
                                                          "tags",       "notebook", "ocr",
                                                          "url",        "attachment_name"};
// Indexed by Mode in the same way; a mode added without a name here would make mode_name read past
// the end.
constexpr std::array<std::string_view, 7> kModeNames = {"all_words", "any_word", "phrase", "near",
                                                         "exact",     "prefix",   "regex"};

// How a JSON reader names a value it did not expect.
std::string describe(const Json& v) {
  // The JSON library keeps signed and unsigned integers apart, so both need a case, though they
  // read the same in the message.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // dump() writes the text as JSON, with its quotes and escapes, so the message shows where the
    // value begins and ends.
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

template <size_t N>
std::string unknown_variant(std::string_view got, const std::array<std::string_view, N>& names) {
  std::string list;
  for (auto name : names) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", name);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", got, list);
}

template <typename E, size_t N>
std::optional<E> from_names(std::string_view name, const std::array<std::string_view, N>& names) {
  // The index is cast straight to the enum, which therefore has to number its values from 0
  // without gaps.
  for (size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

std::expected<std::string, std::string> read_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// Text or null.
std::expected<std::optional<std::string>, std::string> read_opt_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto t = read_text(v);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

// Splits wrong values into two messages: an integer outside 0 to 4294967295 is an "invalid value",
// anything else that is not null is an "invalid type". So 5 is taken, -1 and 4294967296 are
// refused as integers, and 2.5 is refused as a floating point.
std::expected<std::optional<uint32_t>, std::string> read_distance(const Json& v) {
  if (v.is_null()) return std::optional<uint32_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
    return std::optional<uint32_t>(static_cast<uint32_t>(v.get<uint64_t>()));
  // is_number_integer() is also true for unsigned values, so they are excluded here; reading a
  // huge one as int64_t would give a wrong number in the message.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t n = v.get<int64_t>();
    if (n >= 0 && n <= std::numeric_limits<uint32_t>::max()) return std::optional<uint32_t>(static_cast<uint32_t>(n));
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
  }
  if (v.is_number_unsigned()) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", v.get<uint64_t>()));
  return std::unexpected(invalid_type(v, "u32"));
}

std::string in_key(std::string_view key, const std::string& error) { return fmt::format("{}: {}", key, error); }

}  // namespace

std::string_view field_name(Field field) { return kFieldNames[static_cast<size_t>(field)]; }
std::string_view mode_name(Mode mode) { return kModeNames[static_cast<size_t>(mode)]; }
std::optional<Field> field_from_name(std::string_view name) { return from_names<Field>(name, kFieldNames); }
std::optional<Mode> mode_from_name(std::string_view name) { return from_names<Mode>(name, kModeNames); }

// Checks `field`, then `mode`, then the optional keys, and that order decides which error is
// reported when several are present.
std::expected<Row, std::string> deserialize_row(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Row"));
  Row row;
  auto field = value.find("field");
  if (field == value.end()) return std::unexpected("missing field `field`");
  auto field_text = read_text(*field);
  if (!field_text) return std::unexpected(in_key("field", field_text.error()));
  auto f = field_from_name(*field_text);
  if (!f) return std::unexpected(in_key("field", unknown_variant(*field_text, kFieldNames)));
  row.field = *f;

  auto mode = value.find("mode");
  if (mode == value.end()) return std::unexpected("missing field `mode`");
  auto mode_text = read_text(*mode);
  if (!mode_text) return std::unexpected(in_key("mode", mode_text.error()));
  auto m = mode_from_name(*mode_text);
  if (!m) return std::unexpected(in_key("mode", unknown_variant(*mode_text, kModeNames)));
  row.mode = *m;

  // An absent value leaves the empty string, but an explicit null is refused; of the keys of a row
  // only `distance` accepts null.
  if (auto it = value.find("value"); it != value.end()) {
    auto text = read_text(*it);
    if (!text) return std::unexpected(in_key("value", text.error()));
    row.value = std::move(*text);
  }
  if (auto it = value.find("negate"); it != value.end()) {
    auto b = read_bool(*it);
    if (!b) return std::unexpected(in_key("negate", b.error()));
    row.negate = *b;
  }
  if (auto it = value.find("distance"); it != value.end()) {
    auto d = read_distance(*it);
    if (!d) return std::unexpected(in_key("distance", d.error()));
    row.distance = *d;
  }
  return row;
}

std::expected<std::vector<Row>, std::string> deserialize_rows(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<Row> rows;
  rows.reserve(value.size());
  // The index in the error counts from 0, so "rows[1]" is the second row.
  for (size_t i = 0; i < value.size(); ++i) {
    auto row = deserialize_row(value[i]);
    if (!row) return std::unexpected(fmt::format("rows[{}]: {}", i, row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::expected<Logic, std::string> deserialize_logic(const Json& value) {
  // Must follow the order of Logic, because from_names casts the position: "and" is 0, "or" is 1.
  constexpr std::array<std::string_view, 2> kNames = {"and", "or"};
  std::string name;
  // Both "or" and {"or": null} give Logic::Or. The size is tested before begin() is used, so an
  // empty object falls through to the type error.
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return std::unexpected(invalid_type(value, "enum Logic"));
  }
  auto logic = from_names<Logic>(name, kNames);
  if (!logic) return std::unexpected(unknown_variant(name, kNames));
  return *logic;
}

std::expected<Filters, std::string> deserialize_filters(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Filters"));
  Filters f;
  // Returns success without touching the slot when the key is absent; null stores an empty
  // optional, so the two end up the same.
  auto opt_text = [&](const char* key, std::optional<std::string>& into) -> std::expected<void, std::string> {
    auto it = value.find(key);
    if (it == value.end()) return {};
    auto t = read_opt_text(*it);
    if (!t) return std::unexpected(in_key(key, t.error()));
    into = std::move(*t);
    return {};
  };
  auto flag = [&](const char* key, bool& into) -> std::expected<void, std::string> {
    auto it = value.find(key);
    if (it == value.end()) return {};
    auto b = read_bool(*it);
    if (!b) return std::unexpected(in_key(key, b.error()));
    into = *b;
    return {};
  };
  // The first element spells out std::pair so that the type of the list can be deduced; the braces
  // after it convert to that type. Each slot points into `f`, so opt_text writes directly into the
  // result.
  for (auto [key, slot] : {std::pair{"notebook", &f.notebook}, {"stack", &f.stack}, {"created", &f.created},
                           {"updated", &f.updated}, {"source", &f.source}, {"sourceUrl", &f.source_url},
                           {"todo", &f.todo}, {"resource", &f.resource}}) {
    if (auto r = opt_text(key, *slot); !r) return std::unexpected(r.error());
  }
  if (auto r = flag("encryption", f.encryption); !r) return std::unexpected(r.error());
  if (auto r = flag("trash", f.trash); !r) return std::unexpected(r.error());
  // Unlike the text filters, tags may be left out but not given as null. A bad element is reported
  // under "tags" without its position.
  if (auto it = value.find("tags"); it != value.end()) {
    if (!it->is_array()) return std::unexpected(in_key("tags", invalid_type(*it, "a sequence")));
    for (const Json& tag : *it) {
      auto t = read_text(tag);
      if (!t) return std::unexpected(in_key("tags", t.error()));
      f.tags.push_back(std::move(*t));
    }
  }
  return f;
}

}  // namespace orvik
