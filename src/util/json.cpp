#include "util/json.hpp"

#include <cmath>
#include <limits>
#include <algorithm>

#include "util/fs.hpp"

namespace orvik {
namespace {

// nlohmann prefixes its messages with "[json.exception.<kind>.<n>] "; the rest is the description.
std::string describe(const Json::exception& e) {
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
    return std::unexpected(describe(e));
  }
  // The parser ends the text at a NUL byte. One inside the value is an error it reports itself
  // (a raw control character in a string, or an early end), so a NUL here follows the value.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) return std::unexpected(unexpected_at(text, nul, "NUL byte"));
  return value;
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
    return std::unexpected(describe(e));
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
