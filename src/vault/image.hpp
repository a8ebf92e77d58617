// Probes run when an attachment's record is filled in: the image type from magic bytes and the
// pixel size from the file's header. They read headers only and never fail: malformed or
// truncated data gives nothing. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvik {

// "image/png", "image/jpeg", "image/gif", "image/webp" or "image/avif" from the first 13 bytes at
// most, or nothing.
std::optional<std::string_view> sniff_image_mime(std::string_view bytes);

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// Whether the bytes are an SVG picture: after byte-order marks and white space the first 2048
// bytes (invalid UTF-8 replaced) begin with "<" and contain "<svg" in any ASCII case. A text that
// merely starts with markup (an HTML page) is not one.
bool sniff_svg(std::string_view bytes);

// Width and height of a PNG, JPEG, GIF, WebP, HEIF/AVIF or SVG image, tried in that order; for
// SVG only the first 8 KiB are read.
std::optional<ImageSize> image_dimensions(std::string_view bytes);

}  // namespace orvik
