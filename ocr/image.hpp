// Loading one image file as a bitmap ready for recognition.
//
// Leptonica reads PNG, JPEG, TIFF, GIF, WebP, BMP and PNM; libheif reads HEIC/HEIF (and AVIF when
// its decoder is installed), the format of most phone photos. The bitmap comes back upright (a
// JPEG's EXIF orientation applied), without colour map or transparency (transparent parts over
// white), and at most about kMaxPixels large.
#pragma once

#include <filesystem>
#include <memory>

struct Pix;

namespace tavlen {

// Pictures beyond this are scaled down before recognition: recognition time grows with the pixel
// count, and one file must finish well inside the caller's time limit. Text in such pictures is
// still large enough to read at this size.
inline constexpr long long kMaxPixels = 25'000'000;

struct PixDeleter {
  void operator()(Pix* pix) const;
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

// Null when the file is missing, not a regular file, not an image of a known format, or cannot be
// decoded. Reports nothing.
PixPtr load_image(const std::filesystem::path& path);

}  // namespace tavlen
