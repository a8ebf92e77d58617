// Character classes and word splitting shared by the query language, the match expressions and the
// note scan, so that every stage agrees on what a word is.
//
// A word character is a letter or digit: a character with the Unicode Alphabetic property or of a
// numeric general category (Nd, Nl, No). White space is the Unicode White_Space set. Texts are
// UTF-8; ill-formed input is read leniently (each bad byte run as U+FFFD). Everything here is pure
// and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvik {

bool is_word_char(char32_t c);

// Decoding and encoding between UTF-8 and code points.
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);

// Full Unicode lower-casing without language rules (final sigma and U+0130 as the Unicode data
// says).
std::string lowercase_full(std::string_view text);

// True when the text holds a letter or digit.
bool has_word_char(std::string_view text);

// The maximal runs of word characters, in order.
std::vector<std::string> word_runs(std::string_view text);

// The pieces between runs of white space, empty pieces left out.
std::vector<std::string> split_white(std::string_view text);

}  // namespace orvik
