// Percent-decoding of URL and file-URI texts.
#pragma once

#include <string>
#include <string_view>

namespace orvik {

// Replaces every "%XY" (two hex digits, either case) by its byte; a '%' not followed by two hex
// digits stays as it is. The result may hold any bytes, including NUL.
std::string percent_decode(std::string_view text);

}  // namespace orvik
