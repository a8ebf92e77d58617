// Lower-case hexadecimal text of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvik {

// Two lower-case digits per byte, in byte order; an empty input gives an empty text.
std::string to_hex(std::span<const uint8_t> bytes);
std::string to_hex(std::string_view bytes);

}  // namespace orvik
