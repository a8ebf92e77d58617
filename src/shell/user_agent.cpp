/*
 * Recognises the test-automation switch and rewrites a user agent whose first parenthesised part
 * names an Apple platform, keeping the text around that part.
 */
#include "shell/user_agent.hpp"

#include <array>

namespace orvik {

// A null value, as getenv gives for an unset variable, counts as no.
bool test_automation_requested(const char* value) { return value && std::string_view(value) == "1"; }

std::optional<std::string> non_apple_user_agent(std::string_view user_agent) {
  static constexpr std::array<std::string_view, 5> kApplePlatforms = {"Macintosh", "Mac OS X", "iPhone", "iPad", "iPod"};
  const size_t open = user_agent.find('(');
  const size_t close = open == std::string_view::npos ? std::string_view::npos : user_agent.find(')', open);
  // Without a platform part, look at the whole text.
  std::string_view platform = close == std::string_view::npos ? user_agent : user_agent.substr(open, close - open + 1);
  bool apple = false;
  for (auto name : kApplePlatforms) apple = apple || platform.find(name) != std::string_view::npos;
  if (!apple) return std::nullopt;
  constexpr std::string_view kLinux = "(X11; Linux x86_64)";
  // With no complete parenthesised part there is nothing to splice into, so the whole text gives
  // way to a generic Linux one.
  if (close == std::string_view::npos) return std::string("Mozilla/5.0 ") + std::string(kLinux);
  std::string out(user_agent.substr(0, open));
  out += kLinux;
  out += user_agent.substr(close + 1);
  return out;
}

}  // namespace orvik
