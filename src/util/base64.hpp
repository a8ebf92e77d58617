// Standard base64 (alphabet with "+" and "/", "=" padding), as every stored format of the program
// writes it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

std::string base64_encode(std::string_view bytes);

// Decodes canonical text only: padded to a multiple of four, no white space, no characters after
// the padding and no stray bits in the last character. Anything else gives nothing, so one set of
// bytes has exactly one accepted text.
std::optional<std::string> base64_decode(std::string_view text);

// The same decoder, saying why it refuses, for texts whose fault a person has to find:
//   "invalid character \"<c>\" at offset <n>" (a printable ASCII character),
//   "invalid byte 0x<hh> at offset <n>" (white space, control and non-ASCII bytes),
//   "data after the padding at offset <n>", "too much padding at offset <n>",
//   "length <n> is not a multiple of 4", "stray bits in the last character at offset <n>".
// Offsets count bytes of the text from 0.
std::expected<std::string, std::string> base64_decode_explained(std::string_view text);

}  // namespace orvik
