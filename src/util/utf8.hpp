// Lenient UTF-8 decoding for texts that come from outside (file names, child output, note files).
#pragma once

#include <string>
#include <string_view>

namespace orvik {

// Returns `bytes` unchanged when it is valid UTF-8; otherwise every maximal invalid subpart (the
// longest prefix of a well-formed sequence that cannot be completed, or one stray byte) becomes one
// U+FFFD. Surrogates and values above U+10FFFF are invalid.
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool utf8_valid(std::string_view bytes);

// The number of Unicode scalar values in well-formed UTF-8 (the bytes that are not continuation
// bytes).
size_t utf8_scalar_count(std::string_view bytes);

}  // namespace orvik
