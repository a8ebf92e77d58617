/*
 * Builds the first 29 bytes of a PNG, with big-endian dimensions: a width of 256 becomes 0, 0, 1,
 * 0.
 */
#include "support/images.hpp"

namespace orvik::testing {

std::string png_header(uint32_t width, uint32_t height) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b += std::string("\0\0\0\x0dIHDR", 8);
  for (uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  b += std::string("\x08\x06\0\0\0", 5);
  return b;
}

}  // namespace orvik::testing
