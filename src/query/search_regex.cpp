#include "query/search_regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace orvik {
namespace {

std::string engine_message(int code) {
  std::array<PCRE2_UCHAR, 256> buf{};
  int n = pcre2_get_error_message(code, buf.data(), buf.size());
  if (n < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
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

// Offsets of every "(" that could open a look-around group: all of them outside an escape, also
// inside classes, quoting and comments. The scan errs towards too many; PCRE2 decides each one.
std::vector<size_t> look_around_candidates(std::string_view p) {
  std::vector<size_t> out;
  size_t backslashes = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++backslashes;
      continue;
    }
    // A "(" after an odd run of backslashes is escaped, wherever it stands: inside quoting,
    // comments and classes the backslash and the "(" fall in the same span.
    if (p[i] == '(' && backslashes % 2 == 0 && opens_look_around(p.substr(i + 1))) out.push_back(i);
    backslashes = 0;
  }
  return out;
}

struct CalloutProbe {
  size_t position = 0;
  bool found = false;
};

constexpr uint32_t kProbeCallout = 9;
constexpr std::string_view kProbeText = "(?C9)";

int note_probe(pcre2_callout_enumerate_block* block, void* data) {
  auto* probe = static_cast<CalloutProbe*>(data);
  if (block->callout_number == kProbeCallout && block->pattern_position == probe->position) probe->found = true;
  return 0;
}

// Whether PCRE2 reads the "(" at `at` as part of the pattern (not of a comment, a class or
// quoting): a callout put just before it is one PCRE2 sees there only in that case. Nothing when
// the probe does not compile, which leaves the question open.
std::optional<bool> is_live_group(std::string_view pattern, size_t at, uint32_t options) {
  std::string probed(pattern.substr(0, at));
  probed += kProbeText;
  probed += pattern.substr(at);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(probed.data()), probed.size(), options, &error, &offset, nullptr);
  if (!code) return std::nullopt;
  CalloutProbe probe{at + kProbeText.size(), false};
  int rc = pcre2_callout_enumerate(code, note_probe, &probe);
  pcre2_code_free(code);
  if (rc != 0) return std::nullopt;
  return probe.found;
}

// True when the pattern opens a look-around group, or when that cannot be decided.
bool has_look_around(std::string_view pattern, uint32_t options) {
  for (size_t at : look_around_candidates(pattern)) {
    auto live = is_live_group(pattern, at, options);
    if (!live || *live) return true;
  }
  return false;
}

// Steps a text takes from the search's budget at a time.
constexpr uint64_t kStepChunk = 1u << 16;

// Counts the steps of one text across all start positions. PCRE2's own match limit restarts at
// every start position, so alone it lets a search cost up to (text length) times the limit. The
// steps also come out of the whole search's budget, when there is one, a chunk at a time.
struct StepBudget {
  uint64_t left = kRegexMatchLimit;
  RegexStepBudget* search = nullptr;
  uint64_t taken = 0;  // steps taken from `search` and not yet spent
};

int count_step(pcre2_callout_block*, void* data) {
  auto* budget = static_cast<StepBudget*>(data);
  if (budget->left == 0) return PCRE2_ERROR_MATCHLIMIT;
  if (budget->search) {
    if (budget->taken == 0) budget->taken = budget->search->take(kStepChunk);
    if (budget->taken == 0) return PCRE2_ERROR_MATCHLIMIT;
    --budget->taken;
  }
  --budget->left;
  return 0;
}

}  // namespace

uint64_t RegexStepBudget::take(uint64_t want) {
  uint64_t left = left_.load(std::memory_order_relaxed);
  uint64_t got;
  do {
    got = std::min(left, want);
    if (got == 0) return 0;
  } while (!left_.compare_exchange_weak(left, left - got, std::memory_order_relaxed));
  return got;
}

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
  // Automatic callouts before every item let count_step bound the whole search of one text.
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 options | PCRE2_AUTO_CALLOUT, &error, &offset, nullptr);
  // A pattern of thousands of items has no room for a callout before each: it keeps PCRE2's own
  // limits per start position (such a pattern is mostly literal text, found without backtracking).
  if (!compiled->code && error == PCRE2_ERROR_PATTERN_TOO_LARGE)
    compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &offset, nullptr);
  if (!compiled->code) return invalid(fmt::format("{} at offset {}", engine_message(error), offset));

  uint32_t backref_max = 0;
  pcre2_pattern_info(compiled->code, PCRE2_INFO_BACKREFMAX, &backref_max);
  if (backref_max > 0) return invalid("back-references are not supported");
  if (has_look_around(pattern, options)) return invalid("look-around assertions are not supported");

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

std::expected<bool, std::string> SearchRegex::search(std::string_view text, RegexStepBudget* search_budget) const {
  auto out_of_memory = [&] { return std::unexpected(fmt::format("regular expression \"{}\": out of memory", pattern_)); };
  // The shared context keeps the limits; each search counts its steps in its own copy.
  pcre2_match_context* context = pcre2_match_context_copy(compiled_->context);
  if (!context) return out_of_memory();
  StepBudget budget{.search = search_budget};
  pcre2_set_callout(context, count_step, &budget);
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  if (!data) {
    pcre2_match_context_free(context);
    return out_of_memory();
  }
  int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, context);
  pcre2_match_data_free(data);
  pcre2_match_context_free(context);
  if (search_budget && budget.taken > 0) search_budget->give_back(budget.taken);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_NOMEMORY)
    return std::unexpected(fmt::format("regular expression \"{}\" is too complex to search with ({}); simplify it",
                                       pattern_, engine_message(rc)));
  return std::unexpected(fmt::format("regular expression \"{}\": {}", pattern_, engine_message(rc)));
}

}  // namespace orvik
