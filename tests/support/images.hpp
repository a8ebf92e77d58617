// Picture bytes for fixtures, made at test time.
#pragma once

#include <cstdint>
#include <string>

namespace orvik::testing {

// The signature and header chunk of a PNG of the given size: enough for type sniffing and the size
// probe (no pixel data; the checksum is not checked).
std::string png_header(uint32_t width, uint32_t height);

}  // namespace orvik::testing
