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
// One search of the notes tests many texts: all of them draw their steps from one budget of the
// whole search as well (RegexStepBudget), so many texts each just under their own limit cannot add
// up to a search that runs for minutes.
//
// A compiled pattern is immutable and may be shared by any number of threads; each search makes
// its own match state.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orvik {

// Limits of the search of one text: matching steps over all start positions, and heap memory (KiB).
inline constexpr uint32_t kRegexMatchLimit = 10'000'000;
inline constexpr uint32_t kRegexHeapLimitKib = 64 * 1024;
// Matching steps of one whole search over all the texts it tests: ten times the limit of one text.
inline constexpr uint64_t kRegexSearchStepLimit = 10ull * kRegexMatchLimit;

// The steps left to one search, shared by the threads that test its texts. Each text takes steps
// in chunks and gives back what it did not use, so the threads rarely touch the shared count.
class RegexStepBudget {
 public:
  explicit RegexStepBudget(uint64_t steps = kRegexSearchStepLimit) : left_(steps) {}
  RegexStepBudget(const RegexStepBudget&) = delete;
  RegexStepBudget& operator=(const RegexStepBudget&) = delete;

  // Takes up to `want` steps and answers how many it got: 0 once the budget is spent.
  uint64_t take(uint64_t want);
  void give_back(uint64_t steps) { left_.fetch_add(steps, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> left_;
};

class SearchRegex {
 public:
  // Errors: "invalid regular expression: <reason>" (the engine's message with its offset, or
  // "back-references are not supported", "look-around assertions are not supported").
  static std::expected<SearchRegex, std::string> compile(std::string_view pattern);

  // Whether the pattern matches anywhere in `text`. Error: "regular expression \"<pattern>\" is
  // too complex to search with (<engine message>); simplify it", also when `search_budget` (the
  // budget of the whole search this text is part of, if any) runs out.
  std::expected<bool, std::string> search(std::string_view text, RegexStepBudget* search_budget = nullptr) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
  std::string pattern_;
};

}  // namespace orvik
