/*
 * Builds the shell's error texts and decides by scheme alone which addresses may be opened.
 */
#include "shell/shell.hpp"

#include <cctype>
#include <string>

#include <fmt/format.h>

namespace orvik {

std::string setup_failed_text(std::string_view error) { return fmt::format("Failed to setup app: {}", error); }

bool url_is_openable(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

std::string url_not_openable_text(std::string_view url) { return fmt::format("not allowed to open url {}", url); }

}  // namespace orvik
