#include "util/json.hpp"

#include <cmath>
#include <limits>
#include <algorithm>

#include "util/fs.hpp"

namespace orvik {
namespace {

// nlohmann prefixes its messages with "[json.exception.<kind>.<n>] "; the rest is the description.
std::string exception_text(const Json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The deepest nesting of arrays and objects in the text, counted no further than `limit` + 1.
// Copies, comparisons and renderings of a value recurse once per level, so a value nested
// without bound must be refused before it is parsed.
size_t nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// "unexpected <what> at line <l>, column <c>" for the byte at `offset`, counted as the parser does
// (lines by line feed, columns in bytes from 1).
std::string unexpected_at(std::string_view text, size_t offset, std::string_view what) {
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return "unexpected " + std::string(what) + " at line " + std::to_string(line) + ", column " +
         std::to_string(offset - line_start + 1);
}

}  // namespace

const std::string* json_string_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

const Json* json_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool json_equal_strict(const Json& a, const Json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  if (a.is_number() && b.is_number()) {
    // Integers: a parsed non-negative one is unsigned, a negative one signed; compare the values
    // without letting a conversion wrap.
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<int64_t>() == b.get<int64_t>();
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    int64_t sv = s.get<int64_t>();
    return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_equal_strict(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal_strict(*it, *other)) return false;
    }
    return true;
  }
  // null, booleans, texts (compared byte for byte) and binary values.
  return a == b;
}

std::optional<int64_t> json_int64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<int64_t> json_saturating_int64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<uint64_t>();
    return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (!value.is_number()) return std::nullopt;
  double d = value.get<double>();
  if (std::isnan(d)) return std::nullopt;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::expected<Json, std::string> parse_json_text(std::string_view text) { return parse_json_text(text, nullptr); }

bool json_text_too_deep(std::string_view text) { return nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth; }

std::expected<Json, std::string> parse_json_text(std::string_view text, const Json::parser_callback_t& callback) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(3);
  // The parser would silently skip a second mark; only one is tolerated.
  if (text.starts_with(kBom)) return std::unexpected(std::string("unexpected byte-order mark at line 1, column 1"));
  if (nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth)
    return std::unexpected("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& e) {
    return std::unexpected(exception_text(e));
  }
  // The parser ends the text at a NUL byte. One inside the value is an error it reports itself
  // (a raw control character in a string, or an early end), so a NUL here follows the value.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) return std::unexpected(unexpected_at(text, nul, "NUL byte"));
  return value;
}

std::expected<OrderedJson, std::string> parse_ordered_json_text(std::string_view text) {
  // The same checks as parse_json_text; the value keeps its keys in the order written.
  auto checked = parse_json_text(text);
  if (!checked) return std::unexpected(checked.error());
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(3);
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const OrderedJson::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool sax_parse_json_text(std::string_view text, nlohmann::json_sax<Json>* sax) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(3);
  if (text.starts_with(kBom) || nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  try {
    return Json::sax_parse(text, sax);
  } catch (const Json::exception&) {
    return false;
  }
}

std::expected<std::string, std::string> render_pretty_json(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return std::unexpected(exception_text(e));
  }
}

std::expected<Json, std::string> read_json_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected("reading " + path.string() + ": " + bytes.error());
  auto value = parse_json_text(*bytes);
  if (!value) return std::unexpected("parsing " + path.string() + ": " + value.error());
  return value;
}

}  // namespace orvik
