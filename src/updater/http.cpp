/*
 * Performs one blocking GET through libcurl and streams the body to the caller, with helpers that
 * check headers and read Content-Length. http_get_streaming keeps an HttpTransfer on its stack and
 * gives libcurl a pointer to it; http_on_header records the length, and http_on_body announces the
 * head once before passing pieces on. When a caller's callback refuses, its text goes into the
 * transfer's stop field and the body callback returns 0, which makes libcurl abort. The outcome is
 * decided after the transfer ends, with stop looked at first.
 */
#include "updater/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include <fmt/format.h>

namespace orvik::updater {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

struct HttpTransfer {
  CURL* curl = nullptr;
  const std::function<std::optional<std::string>(const ResponseHead&)>* on_head;
  const std::function<std::optional<std::string>(std::string_view)>* on_piece;
  ResponseHead head;
  bool head_told = false;
  std::optional<std::string> stop;

  // Asks on_head the first time and answers true on later calls. The status is read here, not in
  // the header callback, because by the first body piece the redirects are over and libcurl
  // reports the final response's code.
  bool tell_head() {
    if (head_told) return true;
    head_told = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    if (auto refused = (*on_head)(head)) {
      stop = std::move(*refused);
      return false;
    }
    return true;
  }
};

size_t http_on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // Every response of a redirect chain begins with its status line: only the last one's headers count.
  if (line.starts_with("HTTP/")) t->head.content_length.reset();
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos && equal_ignoring_case(line.substr(0, colon), "content-length")) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // The line still carries its line end. "Content-Length: 1024\r\n" must be cut to "1024", since
    // parse_content_length refuses control bytes.
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    t->head.content_length = parse_content_length(value);
  }
  return n;
}

size_t http_on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  const size_t n = size * count;
  if (!t->tell_head()) return 0;
  // Not a refusal: 0 equals the size offered, so libcurl carries on.
  if (n == 0) return 0;
  if (auto refused = (*t->on_piece)(std::string_view(data, n))) {
    t->stop = std::move(*refused);
    return 0;
  }
  return n;
}

}  // namespace

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    // CR and LF fall below 32 and would otherwise split the header line. Bytes from 128 up pass,
    // so UTF-8 text is accepted.
    if ((u < 32 && u != '\t') || u == 127) return false;
  }
  return true;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equal_ignoring_case(n, name)) return true;
  }
  return false;
}

std::optional<uint64_t> parse_content_length(std::string_view value) {
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) return std::nullopt;
  }
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests the step before taking it, so out * 10 + digit cannot wrap. At out =
    // 1844674407370955161 a digit 5 gives exactly the 64-bit maximum and passes; for 6 the bound
    // drops to 1844674407370955160 and the value is refused.
    if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

std::expected<ResponseHead, HttpFailure> http_get_streaming(
    const std::string& url, const HeaderList& headers, const HttpSettings& settings,
    const std::function<std::optional<std::string>(const ResponseHead&)>& on_head,
    const std::function<std::optional<std::string>(std::string_view)>& on_piece) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(HttpFailure{"builder error: the HTTP client could not be made"});
  HttpTransfer t;
  t.curl = curl;
  t.on_head = &on_head;
  t.on_piece = &on_piece;
  // libcurl keeps pointers to this buffer and to the header list without copying them, so both
  // must live until curl_easy_perform has returned. String options such as the URL and user agent
  // are copied.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  struct curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    // An empty value is sent as such ("Name;" is curl's way to send "Name:" with nothing after it).
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, settings.accept_invalid_certs ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, settings.accept_invalid_hostnames || settings.accept_invalid_certs ? 0L : 2L);
  if (settings.timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*settings.timeout).count();
    // libcurl takes 0 as no time limit, so a shorter limit is raised to 1 ms: 400000 ns casts to 0
    // and is sent as 1.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  }
  if (settings.proxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, settings.proxy->c_str());
  } else if (settings.no_proxy) {
    // An empty string makes libcurl ignore the proxy environment variables; with the option left
    // unset they apply.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, http_on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, http_on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  const CURLcode code = curl_easy_perform(curl);
  std::expected<ResponseHead, HttpFailure> out;
  // Must come before the test of code: a refusal in the body callback also surfaces as a libcurl
  // write error, whose text would hide the caller's.
  if (t.stop) {
    out = std::unexpected(HttpFailure{std::move(*t.stop), true});
  } else if (code != CURLE_OK) {
    const std::string detail = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    // A response without a body may never reach http_on_body, so the head is announced here;
    // on_head can still refuse, for example an empty 404.
    out = std::unexpected(HttpFailure{fmt::format("error sending request for url ({}): {}", url, detail)});
  } else if (!t.tell_head()) {
    out = std::unexpected(HttpFailure{std::move(*t.stop), true});
  } else {
    out = t.head;
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return out;
}

}  // namespace orvik::updater
