// ASCII-only case folding and trimming for protocol text (header names, media types, address
// schemes, tag and attribute names). Bytes outside ASCII pass through unchanged, whatever the
// process locale, so UTF-8 text is never split or altered.
#pragma once

#include <string>
#include <string_view>

namespace orvik {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Space, tab, line feed, vertical tab, form feed and carriage return: what isspace() takes in the
// "C" locale.
constexpr bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text without the ASCII white space at either end; a view into the same characters.
constexpr std::string_view trim_ascii_white_space(std::string_view text) {
  while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace orvik
