// Compiles fixed patterns with PCRE2 and searches text for all their matches. A slot must have
// passed through `compile_once_pattern` before it is searched. `replace_matches` and
// `for_each_match` both run on `walk_matches`, which hands each match to a callback as views into
// the searched text. The code unit width must be defined before `pcre2.h`, which selects its 8-bit
// functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "capture/pattern.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

#include "query/search_regex.hpp"

namespace orvik {

const PatternSlot& compile_once_pattern(PatternSlot& slot, std::string_view pattern) {
  std::call_once(slot.once, [&] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    const uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    slot.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset,
                              nullptr);
    if (!slot.code) {
      std::fputs("regex\n", stderr);
      std::abort();
    }
    slot.context = pcre2_match_context_create(nullptr);
    // The limits live in the match context, so they apply only because `walk_matches` passes that
    // context to each search.
    pcre2_set_match_limit(slot.context, kRegexMatchLimit);
    pcre2_set_depth_limit(slot.context, kRegexMatchLimit);
    pcre2_set_heap_limit(slot.context, kRegexHeapLimitKib);
  });
  return slot;
}

std::optional<std::string_view> PatternMatch::group(size_t index) const {
  if (index >= groups_) return std::nullopt;
  // Offsets come in pairs: group 2 has its start at index 4 and its end at 5.
  size_t start = offsets_[2 * index], end = offsets_[2 * index + 1];
  if (start == PCRE2_UNSET || end < start) return std::nullopt;
  return subject_.substr(start, end - start);
}

namespace {

// Runs `each` on every match; answers the offset after the last match (the rest is untouched).
size_t walk_matches(const PatternSlot& slot, std::string_view text, const std::function<void(const PatternMatch&)>& each) {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(slot.code, nullptr);
  size_t groups = pcre2_get_ovector_count(data);
  size_t at = 0;
  while (at <= text.size()) {
    int rc = pcre2_match(slot.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, data, slot.context);
    if (rc <= 0) break;  // no match, or a limit: nothing more matches
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data);
    // The match points into `data`, which the next search overwrites, so a callback must not keep
    // it.
    PatternMatch match(text, offsets, groups);
    each(match);
    size_t end = offsets[1];
    // An empty match moves on one byte, or the same place would match forever; at the end of the
    // text this ends the loop.
    at = end > offsets[0] ? end : end + 1;
  }
  pcre2_match_data_free(data);
  return at;
}

}  // namespace

std::string replace_matches(const PatternSlot& slot, std::string_view text,
                            const std::function<std::string(const PatternMatch&)>& replace) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  walk_matches(slot, text, [&](const PatternMatch& match) {
    size_t start = match.whole().data() - text.data();
    out.append(text.substr(copied, start - copied));
    out += replace(match);
    copied = start + match.whole().size();
  });
  out.append(text.substr(copied));
  return out;
}

void for_each_match(const PatternSlot& slot, std::string_view text, const std::function<void(const PatternMatch&)>& each) {
  walk_matches(slot, text, each);
}

}  // namespace orvik
