// A page known only by its address, downloaded and reduced to its readable article in the page's
// character set (the content type's, else the first <meta> of the first 4096 bytes that names one).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace orvik {

struct FetchedPage {
  std::string html;  // the article's HTML
  std::string text;  // its text
};

// Errors: "the page address is not http(s)", "the site is out of reach: <error>", "the site answered
// <status>", "the address is not a web page: <type>", "the page could not be read: <error>", "the
// page has no article text". The body is read up to 8 MiB and cut there. Blocks the calling thread
// for one request.
std::expected<FetchedPage, std::string> fetch_page(std::string_view url);

}  // namespace orvik
