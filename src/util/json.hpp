// JSON values, their text forms and JSON files.
//
// The program's JSON files are UTF-8, pretty-printed with two-space indentation, object keys in
// ascending byte order at every level and no newline at the end. Readers accept one leading UTF-8
// byte-order mark. Integers and floats stay apart: 1200 and 1200.0 are different values and are
// written back as they came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvik {

// Objects are std::map-ordered, so keys render in ascending byte order.
using Json = nlohmann::json;
// For answers whose keys must keep the order in which they were set (command answers whose
// documented key order the page or a script may rely on). Converts from Json implicitly.
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects a parsed text may have; deeper text fails with
// "nested deeper than 512 levels" before it is parsed, so no recursive step ever sees it.
inline constexpr size_t kMaxJsonDepth = 512;

// True when the text nests arrays and objects deeper than kMaxJsonDepth, which every reader here
// refuses. Counts brackets outside strings only; never parses.
bool json_text_too_deep(std::string_view text);

// Parses exactly one JSON value: only JSON white space may stand around it (a NUL byte, which the
// parser would take for the end of the text, is refused like any other character). One leading
// byte-order mark is skipped. Text nested deeper than 512 levels is refused before it is parsed.
// The error is the parser's description, naming line and column. Every JSON text the program
// reads goes through here.
std::expected<Json, std::string> parse_json_text(std::string_view text);

// The same, with the parser's callback seeing every event (a reader that must see repeated keys,
// which the parsed value folds into one). The callback's answer keeps or drops each value.
std::expected<Json, std::string> parse_json_text(std::string_view text, const Json::parser_callback_t& callback);

// The same reading, into a value that keeps its object keys in the order written (a text passed
// on as it came, such as a server's answer).
std::expected<OrderedJson, std::string> parse_ordered_json_text(std::string_view text);

// The same checks (one mark skipped, depth, nothing but white space after the value) with the
// events going to a SAX handler; false when the text is refused or the handler stops.
bool sax_parse_json_text(std::string_view text, nlohmann::json_sax<Json>* sax);

// The pretty form described above. Fails only for text that is not valid UTF-8.
std::expected<std::string, std::string> render_pretty_json(const Json& value);

// The text under `key` of an object, or nullptr when the value is no object or the member is
// missing or not a text. The pointer lives as long as the member.
const std::string* json_string_member(const Json& obj, const char* key);

// The member under `key` of an object, or nullptr when the value is no object or has no such member.
const Json* json_member(const Json& obj, const char* key);

// An integer that fits a signed 64-bit integer; nothing for anything else (fractions, texts,
// integers beyond the range).
std::optional<int64_t> json_int64(const Json& value);

// Any JSON number as a signed 64-bit integer: integers as they are, fractions cut toward zero,
// values beyond the range held at the nearest bound; nothing for a value that is no number.
std::optional<int64_t> json_saturating_int64(const Json& value);

// Strict deep equality: the same type on both sides; objects with the same keys and equal values;
// arrays of the same length, equal in order; texts byte for byte; numbers equal when their values
// are and both are integers or both are floats, so 1 and 1.0 differ (the value comparison of
// nlohmann's operator== takes them for equal). For a check that two files hold the same record.
bool json_equal_strict(const Json& a, const Json& b);

// Reads the whole file and parses it. Errors: "reading <path>: <error>", "parsing <path>: <error>".
std::expected<Json, std::string> read_json_file(const std::filesystem::path& path);

}  // namespace orvik
