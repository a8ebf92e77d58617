// The strict reading of JSON records (the sync protocol's change entries and catalog rows, the
// update transaction record): keys given twice are found while the text is parsed (a parsed value
// keeps only one of them), and field values are read by type with errors that name what was
// expected. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace orvik {

// The first repeated key of each entry object. With `array_member` empty the whole text is the one
// entry (index 0) when it is an object; otherwise the entries are the elements of the array under
// that member of the top-level object, by their index. Nothing for a text that does not parse.
std::optional<std::map<size_t, std::string>> find_duplicate_keys(std::string_view text,
                                                                 std::string_view array_member);

// The same for a text whose top level is an array: the entries are its elements, by index.
std::optional<std::map<size_t, std::string>> find_duplicate_keys_in_elements(std::string_view text);

// The keys of every object of the text, in the order written (a key given twice appears twice),
// by the object's path: "" for the top level, then "/<key>" or "/<index>" per level, with "~" and
// "/" in keys written "~0" and "~1". Nothing for a text that does not parse. Readers of records
// whose keys have two spellings find their repeats here.
std::optional<std::map<std::string, std::vector<std::string>>> object_keys_by_path(std::string_view text);

// The path segment of a key as object_keys_by_path writes it.
std::string json_path_segment(std::string_view key);

// A signed 64-bit integer: "invalid value: integer `<n>`, expected i64" above its range, else
// "invalid type: <found>, expected i64" for anything but an integer.
std::expected<int64_t, std::string> read_strict_i64(const Json& v);
std::expected<std::optional<int64_t>, std::string> read_strict_opt_i64(const Json& v);
// "invalid type: <found>, expected a string" / "... expected a boolean".
std::expected<std::string, std::string> read_strict_text(const Json& v);
std::expected<std::optional<std::string>, std::string> read_strict_opt_text(const Json& v);
std::expected<bool, std::string> read_strict_bool(const Json& v);

}  // namespace orvik
