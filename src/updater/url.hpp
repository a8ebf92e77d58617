// Absolute URLs as the updater takes them: a scheme, then for the web schemes a host and an
// optional port. The text is kept as written apart from the scheme's case. Pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace orvik::updater {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string text;    // the whole URL, the scheme in lower case
};

// Errors: "relative URL without a base", "empty host", "invalid port number",
// "invalid international domain name" (a host with white space or control characters).
std::expected<ParsedUrl, std::string> parse_absolute_url(std::string_view text);

}  // namespace orvik::updater
