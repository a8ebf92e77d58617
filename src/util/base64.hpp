// Standard base64 (alphabet with "+" and "/", "=" padding), as every stored format of the program
// writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik {

std::string base64_encode(std::string_view bytes);

// Decodes canonical text only: padded to a multiple of four, no white space, no characters after
// the padding and no stray bits in the last character. Anything else gives nothing, so one set of
// bytes has exactly one accepted text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvik
