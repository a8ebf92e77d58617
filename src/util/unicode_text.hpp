// Code-point helpers for small text scans (white-space folding, SVG attributes, extracted text).
// Inputs should be UTF-8; a malformed byte is taken as one character of its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvik {

// A character with the Unicode White_Space property.
constexpr bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point that starts at text[i] (i < size) and returns its length in bytes. A
// malformed or cut-off sequence gives its first byte as the code point, with length 1, so a scan
// over text that is not valid UTF-8 still advances and never reads past the end.
inline size_t decode_utf8_at(std::string_view text, size_t i, char32_t& out) {
  const auto lead = static_cast<unsigned char>(text[i]);
  out = lead;
  size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
  if (len == 1 || i + len > text.size()) return 1;
  char32_t cp = lead & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (c & 0x3F);
  }
  out = cp;
  return len;
}

// Characters of UTF-8 text, a malformed byte counting as one.
inline size_t utf8_char_count(std::string_view text) {
  size_t count = 0;
  char32_t cp;
  for (size_t pos = 0; pos < text.size(); pos += decode_utf8_at(text, pos, cp)) ++count;
  return count;
}

// The first `max_chars` characters of UTF-8 text, cut at a character boundary.
inline std::string_view utf8_prefix_chars(std::string_view text, size_t max_chars) {
  size_t pos = 0;
  char32_t cp;
  for (size_t count = 0; count < max_chars && pos < text.size(); ++count) pos += decode_utf8_at(text, pos, cp);
  return text.substr(0, pos);
}

// The code point that ends just before text[end] (end > 0).
inline char32_t code_point_before(std::string_view text, size_t end) {
  size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  char32_t cp;
  decode_utf8_at(text, start, cp);
  return cp;
}

// `text` without Unicode white space at either end.
inline std::string_view trim_unicode_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    size_t len = decode_utf8_at(text, start, cp);
    if (!is_unicode_white_space(cp)) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start && is_unicode_white_space(code_point_before(text, end))) {
    size_t prev = end - 1;
    while (prev > start && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80) --prev;
    end = prev;
  }
  return text.substr(start, end - start);
}

}  // namespace orvik
