/*
 * Downloads a web page, converts its bytes to text by the character set it declares and reduces it
 * to its article. fetch_page refuses error statuses and other content types before the body is
 * read, and turns each kind of failure into a message. A page whose article text is blank is a
 * failure too.
 */
#include "capture/page_fetch.hpp"

#include <optional>

#include <fmt/format.h>

#include "capture/http_client.hpp"
#include "capture/page_html.hpp"
#include "capture/readable_article.hpp"
#include "util/ascii.hpp"
#include "util/charset.hpp"
#include "util/utf8.hpp"

namespace orvik {
namespace {

constexpr std::string_view kPageAccept = "text/html,application/xhtml+xml;q=0.9,*/*;q=0.5";
constexpr size_t kPageMaxBytes = 8388608;
constexpr size_t kCharsetScanBytes = 4096;

// The label of the first <meta …> of the page's start that names a character set.
std::optional<std::string> charset_from_meta(std::string_view body) {
  // The real encoding is still unknown here, but a lossy conversion keeps the ASCII characters of
  // the tags, which is enough to find them.
  std::string head = ascii_lower(utf8_lossy(body.substr(0, kCharsetScanBytes)));
  // Each search resumes five characters on, past the "<meta" just found, so the loop moves
  // forward.
  for (size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
    size_t end = head.find('>', at);
    // A tag without ">" in the scanned piece is read to the end of that piece.
    std::string_view tag = std::string_view(head).substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (auto label = charset_from_content_type(tag)) return label;
  }
  return std::nullopt;
}

}  // namespace

std::expected<FetchedPage, std::string> fetch_page(std::string_view url) {
  if (!is_http_address(url)) {
    return std::unexpected("the page address is not http(s)");
  }
  HttpClient client;
  HttpRequest request;
  request.url = std::string(url);
  request.accept = std::string(kPageAccept);
  // A longer page is not an error: its first 8 MiB are used as if they were the whole.
  request.max_body = kPageMaxBytes;
  request.check = [](const HttpAnswer& answer) -> std::optional<std::string> {
    if (answer.status >= 400) return fmt::format("the site answered {}", answer.status);
    if (auto type = answer.header("content-type")) {
      std::string value = ascii_lower(*type);
      // "application/xhtml+xml" passes as well, since it contains "html". An answer without a
      // content type is let through.
      if (value.find("html") == std::string::npos) {
        return fmt::format("the address is not a web page: {}", value.substr(0, value.find(';')));
      }
    }
    return std::nullopt;
  };
  auto answer = client.get(request);
  if (!answer) {
    const HttpFailure& failure = answer.error();
    switch (failure.kind) {
      case HttpFailureKind::NoAnswer: return std::unexpected(fmt::format("the site is out of reach: {}", failure.text));
      // This text comes from the check above and is already a full message, so it gets no prefix.
      case HttpFailureKind::Refused: return std::unexpected(failure.text);
      case HttpFailureKind::Read: return std::unexpected(fmt::format("the page could not be read: {}", failure.text));
    }
  }
  std::optional<std::string> label;
  // The header's label wins; the page's own meta tags are searched only when it gives none.
  if (auto type = answer->header("content-type")) label = charset_from_content_type(ascii_lower(*type));
  if (!label) label = charset_from_meta(answer->body);
  std::string page = label ? decode_page_bytes(answer->body, *label) : decode_page_bytes(answer->body);
  ReadableArticle article = readable_article(page);
  bool blank = article.text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
  if (blank) return std::unexpected("the page has no article text");
  return FetchedPage{std::move(article.html), std::move(article.text)};
}

}  // namespace orvik
