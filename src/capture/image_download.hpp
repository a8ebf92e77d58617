// Pictures of a captured or shared page, downloaded into the record as data: addresses: at most
// the first 150 addresses, six at a time (each batch joined before the next), 8 MiB a picture and
// 48 MiB in all. A picture that fails is left out, counted and logged ("[capture] картинка
// <address>: <error>"); nothing stops the call.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/http_client.hpp"

namespace orvik {

inline constexpr size_t kCaptureImagesTried = 150;
inline constexpr size_t kCaptureImageBatch = 6;
inline constexpr size_t kCaptureImageMaxBytes = 8388608;
inline constexpr size_t kCaptureImagesMaxBytes = 50331648;

struct CaptureImage {
  std::string url;
  std::string mime;
  std::string data_uri;  // "data:<mime>;base64,<padded standard base64>"

  bool operator==(const CaptureImage&) const = default;
};

struct CaptureImages {
  std::vector<CaptureImage> images;  // in address order
  size_t failed = 0;
};

struct FetchedImage {
  std::string mime;
  std::string bytes;
};

// One picture: an http(s) address, an image by its content type or by its first bytes, 1 byte to
// 8 MiB. The page address goes as the Referer when it begins with "http". Errors: "не http(s)",
// the client's text, "HTTP <status>", "больше лимита", "<n> байт", "не картинка: <type>".
std::expected<FetchedImage, std::string> fetch_image(const HttpClient& client, std::string_view url,
                                                     std::optional<std::string_view> page_url);

CaptureImages download_capture_images(const std::vector<std::string>& urls, std::optional<std::string_view> page_url);

}  // namespace orvik
