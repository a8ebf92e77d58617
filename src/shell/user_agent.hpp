// The user agent our pages see. The page decides Mac-only behaviour (the Command key, key symbols,
// the Mac look) from the user agent, so on this system it must never name an Apple platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik {

// The environment variable that allows WebDriver automation of the web views ("1"); only test runs
// set it.
inline constexpr const char* kTestAutomationVariable = "ORVIK_TEST_AUTOMATION";
bool test_automation_requested(const char* value);

// When `user_agent` names a Mac, iPhone, iPad or iPod in its platform part ("(Macintosh; Intel Mac
// OS X 10_15)"), the same text with that part naming Linux ("(X11; Linux x86_64)"); nothing when it
// names no Apple platform. "AppleWebKit" is the engine's name, not a platform, and stays.
std::optional<std::string> non_apple_user_agent(std::string_view user_agent);

}  // namespace orvik
