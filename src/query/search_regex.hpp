// Regular expressions of the search: PCRE2 in UTF mode with Unicode classes (\w, \d, \b and POSIX
// classes see every script), case-sensitive unless the pattern says otherwise, unanchored.
//
// Back-references and look-around assertions are refused when the pattern is compiled, with the
// same "invalid regular expression: ..." text as any other bad pattern; PCRE2's own reading of the
// pattern decides what is a group and what is a comment, a class or quoted text, and a pattern it
// cannot decide is refused. The search of one text runs under one step budget shared by all its
// start positions and a memory limit, so no pattern can hang a search: a search that reaches a
// limit is an error the caller reports, never a silent "no match".
//
// A compiled pattern is immutable and may be shared by any number of threads; each search makes
// its own match state.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orvik {

// Limits of the search of one text: matching steps over all start positions, and heap memory (KiB).
inline constexpr uint32_t kRegexMatchLimit = 10'000'000;
inline constexpr uint32_t kRegexHeapLimitKib = 64 * 1024;

class SearchRegex {
 public:
  // Errors: "invalid regular expression: <reason>" (the engine's message with its offset, or
  // "back-references are not supported", "look-around assertions are not supported").
  static std::expected<SearchRegex, std::string> compile(std::string_view pattern);

  // Whether the pattern matches anywhere in `text`. Error: "regular expression \"<pattern>\" is
  // too complex to search with (<engine message>); simplify it".
  std::expected<bool, std::string> search(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
  std::string pattern_;
};

}  // namespace orvik
