#include "query/search_regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <array>

namespace orvik {
namespace {

std::string engine_message(int code) {
  std::array<PCRE2_UCHAR, 256> buf{};
  int n = pcre2_get_error_message(code, buf.data(), buf.size());
  if (n < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
}

// The end of a bracket class that opens at `open` (just past its "]"), or the pattern's end.
size_t skip_class(std::string_view p, size_t open) {
  size_t k = open + 1;
  if (k < p.size() && p[k] == '^') ++k;
  if (k < p.size() && p[k] == ']') ++k;
  while (k < p.size() && p[k] != ']') {
    if (p[k] == '\\') {
      k += 2;
      continue;
    }
    if (p[k] == '[' && k + 1 < p.size() && (p[k + 1] == ':' || p[k + 1] == '.' || p[k + 1] == '=')) {
      size_t end = p.find(std::string{p[k + 1], ']'}, k + 2);
      if (end != std::string_view::npos) {
        k = end + 2;
        continue;
      }
    }
    ++k;
  }
  return k < p.size() ? k + 1 : p.size();
}

bool opens_look_around(std::string_view rest) {
  // rest starts just after "(".
  for (std::string_view form : {"?=", "?!", "?<=", "?<!", "?*", "?<*"})
    if (rest.starts_with(form)) return true;
  if (!rest.starts_with('*')) return false;
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string verb(rest.substr(1, colon - 1));
  for (char& c : verb)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (std::string_view name : {"pla", "plb", "nla", "nlb", "napla", "naplb", "positive_lookahead",
                                "positive_lookbehind", "negative_lookahead", "negative_lookbehind",
                                "non_atomic_positive_lookahead", "non_atomic_positive_lookbehind"})
    if (verb == name) return true;
  return false;
}

// True when the pattern opens a look-around group anywhere outside quoting, escapes and classes.
bool has_look_around(std::string_view p) {
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') {
        size_t end = p.find("\\E", i + 2);
        i = end == std::string_view::npos ? p.size() : end + 2;
      } else {
        i += 2;
      }
      continue;
    }
    if (c == '[') {
      i = skip_class(p, i);
      continue;
    }
    if (c == '(' && opens_look_around(p.substr(i + 1))) return true;
    ++i;
  }
  return false;
}

}  // namespace

struct SearchRegex::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Compiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

std::expected<SearchRegex, std::string> SearchRegex::compile(std::string_view pattern) {
  auto invalid = [](std::string_view reason) { return std::unexpected(fmt::format("invalid regular expression: {}", reason)); };
  auto compiled = std::make_shared<Compiled>();
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Text that is not valid UTF-8 is searched as far as it is valid rather than refused.
  const uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C | PCRE2_MATCH_INVALID_UTF;
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                 &offset, nullptr);
  if (!compiled->code) return invalid(fmt::format("{} at offset {}", engine_message(error), offset));

  uint32_t backref_max = 0;
  pcre2_pattern_info(compiled->code, PCRE2_INFO_BACKREFMAX, &backref_max);
  if (backref_max > 0) return invalid("back-references are not supported");
  if (has_look_around(pattern)) return invalid("look-around assertions are not supported");

  compiled->context = pcre2_match_context_create(nullptr);
  if (!compiled->context) return invalid("out of memory");
  pcre2_set_match_limit(compiled->context, kRegexMatchLimit);
  pcre2_set_depth_limit(compiled->context, kRegexMatchLimit);
  pcre2_set_heap_limit(compiled->context, kRegexHeapLimitKib);

  SearchRegex re;
  re.compiled_ = std::move(compiled);
  re.pattern_ = std::string(pattern);
  return re;
}

std::expected<bool, std::string> SearchRegex::search(std::string_view text) const {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  if (!data) return std::unexpected(fmt::format("regular expression \"{}\": out of memory", pattern_));
  int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data,
                       compiled_->context);
  pcre2_match_data_free(data);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_NOMEMORY)
    return std::unexpected(fmt::format("regular expression \"{}\" is too complex to search with ({}); simplify it",
                                       pattern_, engine_message(rc)));
  return std::unexpected(fmt::format("regular expression \"{}\": {}", pattern_, engine_message(rc)));
}

}  // namespace orvik
