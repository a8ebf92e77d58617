// The fixed regular expressions of the capture code: each compiled once per process with PCRE2
// (UTF, Unicode properties, invalid UTF-8 searched as far as it is valid) and searched under the
// same match, depth and heap limits as the program's other searches.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace orvik {

// A process-wide slot for one compiled pattern; define it `static` next to its pattern text.
struct PatternSlot {
  std::once_flag once;
  pcre2_real_code_8* code = nullptr;
  pcre2_real_match_context_8* context = nullptr;
};

// Compiles `pattern` into `slot` on the first call (once, also when threads race) and answers the
// slot. A pattern that does not compile is a programming error: the program stops with "regex".
const PatternSlot& compile_once_pattern(PatternSlot& slot, std::string_view pattern);

// One match: its whole range and its capture groups (nothing for a group that took no part).
class PatternMatch {
 public:
  PatternMatch(std::string_view subject, const size_t* offsets, size_t groups)
      : subject_(subject), offsets_(offsets), groups_(groups) {}
  std::string_view whole() const { return *group(0); }
  std::optional<std::string_view> group(size_t index) const;

 private:
  std::string_view subject_;
  const size_t* offsets_;
  size_t groups_;
};

// `text` with every match replaced by what `replace` answers. A search that runs into a limit
// counts as no match: the rest of the text is kept as it is.
std::string replace_matches(const PatternSlot& slot, std::string_view text,
                            const std::function<std::string(const PatternMatch&)>& replace);

// Calls `each` for every match in order (with the same rule for a search that runs into a limit).
void for_each_match(const PatternSlot& slot, std::string_view text, const std::function<void(const PatternMatch&)>& each);

}  // namespace orvik
