/*
 * Fetches pictures in small batches of threads and turns them into data addresses in the order
 * given. The threads of a batch share one HttpClient and write to separate result slots; after the
 * join the calling thread alone adds up sizes, counts failures and appends images. fetch_image
 * refuses by status and declared length before the body is read, then judges the bytes that really
 * came.
 */
#include "capture/image_download.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/ascii.hpp"
#include "util/diag.hpp"
#include "vault/image.hpp"

namespace orvik {
namespace {

constexpr std::string_view kImageAccept = "image/avif,image/webp,image/png,image/jpeg,image/gif,image/*;q=0.8,*/*;q=0.5";

// An integer length (an optional "+", then digits) above the limit.
bool length_over_limit(std::string_view value) {
  // A value that is not a plain number counts as within the limit; the size of the received body
  // is tested later anyway.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
  // Nineteen digits always fit in 64 bits, so the conversion below cannot overflow, and any longer
  // number is far above the limit. Leading zeros are gone by now and do not count as length.
  if (value.size() > 19) return true;
  return std::stoull(std::string(value)) > kCaptureImageMaxBytes;
}

}  // namespace

std::expected<FetchedImage, std::string> fetch_image(const HttpClient& client, std::string_view url,
                                                     std::optional<std::string_view> page_url) {
  if (!is_http_address(url)) return std::unexpected("не http(s)");
  HttpRequest request;
  request.url = std::string(url);
  request.accept = std::string(kImageAccept);
  if (page_url && page_url->starts_with("http")) request.referer = std::string(*page_url);
  // One byte more than the limit tells a picture of exactly 8 MiB from a larger one.
  request.max_body = kCaptureImageMaxBytes + 1;
  request.check = [](const HttpAnswer& answer) -> std::optional<std::string> {
    if (answer.status >= 400) return fmt::format("HTTP {}", answer.status);
    // Saves reading a body that is declared too large. The header may be absent or give the
    // compressed size, so the body is measured again below.
    if (auto length = answer.header("content-length"); length && length_over_limit(*length)) return "больше лимита";
    return std::nullopt;
  };
  auto answer = client.get(request);
  if (!answer) return std::unexpected(answer.error().text);
  const std::string& body = answer->body;
  // A larger picture was cut one byte past the limit, so the message then says 8388609 whatever
  // its real size.
  if (body.empty() || body.size() > kCaptureImageMaxBytes) return std::unexpected(fmt::format("{} байт", body.size()));
  std::string type = answer->header("content-type").value_or("");
  // Drops parameters and case: "Image/PNG; q=1" becomes "image/png". Without a semicolon the whole
  // value is used.
  std::string mime = ascii_lower(trim_ascii_white_space(std::string_view(type).substr(0, type.find(';'))));
  if (mime.starts_with("image/")) return FetchedImage{mime, std::move(answer->body)};
  if (auto sniffed = sniff_image_mime(body)) return FetchedImage{std::string(*sniffed), std::move(answer->body)};
  return std::unexpected(fmt::format("не картинка: {}", mime));
}

CaptureImages download_capture_images(const std::vector<std::string>& urls, std::optional<std::string_view> page_url) {
  CaptureImages out;
  HttpClient client;
  size_t tried = std::min(urls.size(), kCaptureImagesTried);
  // Addresses beyond the cap count as failed from the start: of 200, 150 are tried and 50 are
  // failures.
  out.failed = urls.size() - tried;
  size_t total = 0;
  for (size_t start = 0; start < tried; start += kCaptureImageBatch) {
    if (total >= kCaptureImagesMaxBytes) {
      // Once the total is used up, the remaining addresses are counted as failed without a
      // request.
      out.failed += tried - start;
      break;
    }
    size_t end = std::min(tried, start + kCaptureImageBatch);
    // Sized before the threads start, so each can write its own slot without a lock and no slot
    // moves.
    std::vector<std::expected<FetchedImage, std::string>> results(end - start, std::unexpected(std::string("поток")));
    std::vector<std::thread> threads;
    for (size_t i = start; i < end; ++i) {
      try {
        // The index is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([&, i] {
          // An exception that left the thread's function would end the whole program.
          try {
            results[i - start] = fetch_image(client, urls[i], page_url);
          } catch (...) {
            results[i - start] = std::unexpected(std::string("поток"));
          }
        });
      } catch (const std::exception&) {
        // A thread that cannot start leaves its result as a failed thread.
      }
    }
    // The threads refer to locals of this loop, and the results may be read only after they
    // finish.
    for (auto& thread : threads) thread.join();
    for (size_t i = start; i < end; ++i) {
      auto& result = results[i - start];
      if (!result) {
        diag("[capture]", fmt::format("картинка {}: {}", urls[i], result.error()));
        ++out.failed;
        continue;
      }
      // A picture that does not fit is skipped, not the rest: at 44 MiB one of 6 is left out, and
      // a following one of 3 still goes in. Raw bytes are counted, not the longer base64 text.
      if (total + result->bytes.size() > kCaptureImagesMaxBytes) {
        ++out.failed;
        continue;
      }
      total += result->bytes.size();
      out.images.push_back(
          CaptureImage{urls[i], result->mime, "data:" + result->mime + ";base64," + base64_encode(result->bytes)});
    }
  }
  return out;
}

}  // namespace orvik
