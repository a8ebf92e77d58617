// The readable article of a web page: the page is parsed as HTML5 (libmodest) and its article
// element found: the first `article`, else `main`, else the element with role="main", else the
// element whose own `p` children hold the most text. Scripts, frames, forms, navigation, asides,
// headers and footers are left out; headings, paragraphs, lists, quotations, code, tables, figures,
// pictures and links (with their addresses) stay. Thread-safe: each call has its own parser.
#pragma once

#include <string>
#include <string_view>

namespace orvik {

struct ReadableArticle {
  std::string html;
  std::string text;  // block elements on lines of their own; blank when nothing readable was found
};

// `page` is UTF-8 text.
ReadableArticle readable_article(std::string_view page);

}  // namespace orvik
