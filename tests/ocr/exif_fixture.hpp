// Building EXIF blocks for tests of orientation handling: ImageMagick writes no EXIF block of its
// own, so tests insert one into the JPEGs they draw.
#pragma once

#include <cstdint>
#include <string>

namespace orvik::testing {

// A TIFF structure with one IFD holding `tag` as a SHORT (type 3, count 1) of `value`.
inline std::string tiff_with_short(uint16_t tag, uint16_t value, bool big_endian) {
  std::string out;
  auto u16 = [&](uint16_t v) {
    char hi = static_cast<char>(v >> 8), lo = static_cast<char>(v & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  };
  auto u32 = [&](uint32_t v) {
    u16(static_cast<uint16_t>(big_endian ? v >> 16 : v & 0xFFFF));
    u16(static_cast<uint16_t>(big_endian ? v & 0xFFFF : v >> 16));
  };
  out += big_endian ? "MM" : "II";
  u16(42);
  u32(8);  // IFD0 right after the header
  u16(2);  // two entries: an unrelated one first, so the reader has to walk the table
  u16(0x010F); u16(2); u32(4); u32(0);  // Make, ASCII, an empty value
  u16(tag); u16(3); u32(1); u16(value); u16(0);
  u32(0);  // no next IFD
  return out;
}

// An APP1 segment "Exif\0\0" + `tiff`, with its marker and length.
inline std::string exif_segment(const std::string& tiff) {
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  size_t length = payload.size() + 2;
  return std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) + static_cast<char>(length & 0xFF) + payload;
}

// `jpeg` with an EXIF block carrying `orientation` inserted right after its start-of-image marker.
inline std::string with_exif_orientation(const std::string& jpeg, uint16_t orientation, bool big_endian = true) {
  return jpeg.substr(0, 2) + exif_segment(tiff_with_short(0x0112, orientation, big_endian)) + jpeg.substr(2);
}

}  // namespace orvik::testing
