/*
 * Walks a JPEG's marker segments from the front until it meets an Exif segment, then reads the
 * bytes after that segment's header as a TIFF block and searches its first directory for the
 * orientation entry. Offsets in that block count from the block's own start, not the file's. A
 * structure that is cut short or malformed ends the search with upright, so callers have no error
 * to handle.
 */
#include "orientation.hpp"

#include <cstdint>
#include <optional>

namespace tavlen {

namespace {

constexpr int kUpright = 1;
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTypeShort = 3;

uint8_t byte_at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Integers of a TIFF structure in its own byte order; nothing when they lie outside the block.
struct TiffReader {
  std::string_view block;
  bool big_endian;

  std::optional<uint16_t> u16(size_t at) const {
    // Subtracting after the first test keeps a huge offset from wrapping round, which at + 2 could
    // do.
    if (at > block.size() || block.size() - at < 2) return std::nullopt;
    uint16_t a = byte_at(block, at), b = byte_at(block, at + 1);
    return big_endian ? static_cast<uint16_t>(a << 8 | b) : static_cast<uint16_t>(b << 8 | a);
  }
  std::optional<uint32_t> u32(size_t at) const {
    auto hi = u16(big_endian ? at : at + 2), lo = u16(big_endian ? at + 2 : at);
    if (!hi || !lo) return std::nullopt;
    return static_cast<uint32_t>(*hi) << 16 | *lo;
  }
};

int orientation_in_tiff(std::string_view block) {
  if (block.size() < 8) return kUpright;
  bool big_endian;
  if (block.substr(0, 2) == "MM") big_endian = true;
  else if (block.substr(0, 2) == "II") big_endian = false;
  else return kUpright;
  TiffReader tiff{block, big_endian};
  // An empty optional also differs from 42, so a failed read is refused here too.
  if (tiff.u16(2) != 42) return kUpright;
  auto ifd = tiff.u32(4);
  if (!ifd) return kUpright;
  auto count = tiff.u16(*ifd);
  if (!count) return kUpright;
  for (size_t i = 0; i < *count; ++i) {
    size_t entry = static_cast<size_t>(*ifd) + 2 + i * 12;
    auto tag = tiff.u16(entry);
    if (!tag) return kUpright;
    if (*tag != kOrientationTag) continue;
    if (tiff.u16(entry + 2) != kTypeShort || tiff.u32(entry + 4) != 1u) return kUpright;
    // A single SHORT lies in the first two bytes of the entry's four-byte value field, in either
    // byte order.
    auto value = tiff.u16(entry + 8);
    return value && *value >= 1 && *value <= 8 ? *value : kUpright;
  }
  return kUpright;
}

}  // namespace

int jpeg_exif_orientation(std::string_view jpeg) {
  if (jpeg.size() < 4 || byte_at(jpeg, 0) != 0xFF || byte_at(jpeg, 1) != 0xD8) return kUpright;
  size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    if (byte_at(jpeg, at) != 0xFF) return kUpright;
    uint8_t marker = byte_at(jpeg, at + 1);
    if (marker == 0xFF) {  // fill byte before a marker
      ++at;
      continue;
    }
    // Start of scan or end of image: the metadata segments are all before it.
    if (marker == 0xDA || marker == 0xD9) return kUpright;
    size_t length = static_cast<size_t>(byte_at(jpeg, at + 2)) << 8 | byte_at(jpeg, at + 3);
    // The length counts its own two bytes but not the marker: with length 16 the payload is 14
    // bytes and the next marker lies 18 bytes after this one.
    if (length < 2 || jpeg.size() - (at + 2) < length) return kUpright;
    std::string_view payload = jpeg.substr(at + 4, length - 2);
    constexpr std::string_view kExifHeader{"Exif\0\0", 6};
    if (marker == 0xE1 && payload.starts_with(kExifHeader))
      return orientation_in_tiff(payload.substr(kExifHeader.size()));
    at += 2 + length;
  }
  return kUpright;
}

}  // namespace tavlen
