// Lower-case hexadecimal text of bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvik {

// Two lower-case digits per byte, in byte order; an empty input gives an empty text.
std::string to_hex(std::span<const uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// The bytes of a hex text (upper or lower case, two digits per byte); nothing for an odd length or
// any other character.
std::optional<std::string> from_hex(std::string_view text);

}  // namespace orvik
