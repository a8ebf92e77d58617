// The HTTP client of page and picture downloads: a browser's User-Agent, 10 s to connect, 40 s per
// request, at most 5 redirects, only http and https (also on redirects, so a page can never lead
// the program to read a file: address); proxies from the environment as libcurl honours them.
// Thread-safe: each request has its own handle.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

inline constexpr std::string_view kCaptureUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
    "Safari/605.1.15";

// Whether the address starts with "http://" or "https://", in any case: the only addresses this
// client is asked for.
bool is_http_address(std::string_view address);

struct HttpAnswer {
  long status = 0;
  std::map<std::string, std::string> headers;  // the final answer's, names lower-cased
  std::string body;
  bool cut = false;  // the body went on beyond the limit and was cut there

  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpFailureKind {
  NoAnswer,  // the request failed before an answer came
  Refused,   // the check of the answer's status and headers refused it (before its body)
  Read,      // reading the body failed
};

struct HttpFailure {
  HttpFailureKind kind;
  std::string text;  // the client's error text, or the check's
};

struct HttpRequest {
  std::string url;
  std::string accept;
  std::optional<std::string> referer;
  // Bytes of body kept; more is not read (the answer is then `cut`).
  size_t max_body = 0;
  // Sees the final answer's status and headers before its body; an error text stops the request.
  std::function<std::optional<std::string>(const HttpAnswer&)> check;
};

class HttpClient {
 public:
  HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::expected<HttpAnswer, HttpFailure> get(const HttpRequest& request) const;
};

}  // namespace orvik
