// Percent-encoding and -decoding of URL and file-URI texts.
#pragma once

#include <string>
#include <string_view>

namespace orvik {

// Replaces every "%XY" (two hex digits, either case) by its byte; a '%' not followed by two hex
// digits stays as it is. The result may hold any bytes, including NUL.
std::string percent_decode(std::string_view text);

// The path part of a file URI: every byte but the unreserved ones (ASCII letters, digits, "-._~")
// and "/" becomes "%XY" (upper-case hex), so spaces, "%", "#" and non-ASCII names survive.
std::string percent_encode_path(std::string_view path);

}  // namespace orvik
