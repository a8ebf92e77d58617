/*
 * Checks that text is an absolute URL and returns it with its scheme in lower case. The scheme is
 * split off at the first colon, then the whole text is searched for spaces and control characters.
 * For web schemes the host and port are also isolated and checked, but they are not returned.
 */
#include "updater/url.hpp"

#include <cctype>

namespace orvik::updater {

std::expected<ParsedUrl, std::string> parse_absolute_url(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return std::unexpected(std::string("relative URL without a base"));
  }
  ParsedUrl out;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
      return std::unexpected(std::string("relative URL without a base"));
    }
    out.scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  out.text = out.scheme + std::string(text.substr(colon));
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || u == ' ') return std::unexpected(std::string("invalid international domain name"));
  }
  const bool web = out.scheme == "http" || out.scheme == "https" || out.scheme == "ws" || out.scheme == "wss" ||
                   out.scheme == "ftp";
  if (!web) return out;
  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const size_t end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  // Drops the user part up to the last "@": "me@host:80" leaves "host:80".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address holds colons itself, so the port is sought only after the bracket:
  // "[::1]:8080" gives "8080".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::unexpected(std::string("invalid IPv6 address"));
      port = authority.substr(close + 2);
    }
  } else if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::unexpected(std::string("empty host"));
  // An empty port, as in "host:", is accepted.
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::unexpected(std::string("invalid port number"));
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Tested after each digit, so a long digit string is refused before the value can overflow.
      if (value > 65535) return std::unexpected(std::string("invalid port number"));
    }
  }
  return out;
}

}  // namespace orvik::updater
