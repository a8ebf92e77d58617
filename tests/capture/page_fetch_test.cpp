// Pages downloaded by their address and reduced to their readable article, against a local server.
#include "capture/page_fetch.hpp"

#include <gtest/gtest.h>

#include "capture/local_server.hpp"
#include "capture/readable_article.hpp"

namespace orvik {
namespace {

using testing::LocalServer;

// The same page feeds the direct call to readable_article and the /article route, so a change to
// its wording must be matched in the expected text of both tests. The script, header, sidebar,
// form and footer each hold words found nowhere in the article's text, so a leftover can be traced
// to its element.
constexpr char kArticlePage[] = R"page(<!doctype html><html><head><title>T</title>
<script>var menu = "script words";</script></head><body>
<header><nav><a href="/">Menu home</a> <a href="/shop">Menu shop</a></nav></header>
<aside>Sidebar advert</aside>
<article><h1>The heading</h1><p>First paragraph with <a href="https://ex.test/x">a link</a>.</p>
<form><input value="form words"></form><p>Second   paragraph.</p><img src="/pic.png" onerror="alert(1)"></article>
<footer>Footer words</footer></body></html>)page";

TEST(PageFetch, ArticleOfAPageWithMenuAndSidebar) {
  ReadableArticle article = readable_article(kArticlePage);
  // The heading and each paragraph get a line of their own, the three spaces in "Second
  // paragraph." shrink to one, and no newline follows the last line.
  EXPECT_EQ(article.text, "The heading\nFirst paragraph with a link.\nSecond paragraph.");
  EXPECT_NE(article.html.find(R"(<a href="https://ex.test/x">a link</a>)"), std::string::npos) << article.html;
  // The address stays relative because readable_article is given the page alone, without its
  // address.
  EXPECT_NE(article.html.find(R"(<img src="/pic.png">)"), std::string::npos) << article.html;
  // The HTML is searched rather than the text, since an attribute such as onerror would not show
  // in the text.
  for (const char* gone : {"Menu", "Sidebar", "Footer", "form words", "script words", "onerror"}) {
    EXPECT_EQ(article.html.find(gone), std::string::npos) << gone;
  }
}

TEST(PageFetch, ArticleFallsBackToMainRoleAndParagraphs) {
  // In the third case the second div wins with both its paragraphs, 14 and 8 characters against 5.
  // Without any paragraph the text is empty and no error is raised.
  const std::pair<std::string, std::string> cases[] = {
      {"<div>skip</div><main><p>in main</p></main>", "in main"},
      {"<div>skip</div><div role=main><p>by role</p></div>", "by role"},
      {"<div><p>short</p></div><div><p>the longer one</p><p>and more</p></div>", "the longer one\nand more"},
      {"<div>no paragraphs at all</div>", ""},
  };
  for (const auto& [page, text] : cases) EXPECT_EQ(readable_article(page).text, text) << page;
}

TEST(PageFetch, PagesByTheirAddress) {
  LocalServer server;
  auto& r = server.routes();
  r.Get("/article", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kArticlePage, "text/html; charset=utf-8");
  });
  // Windows-1251 bytes for "Привет мир", declared only by the page's <meta>.
  const std::string cyrillic = "\xcf\xf0\xe8\xe2\xe5\xf2 \xec\xe8\xf0";
  // The handler keeps its own copy of the bytes: cyrillic is declared after server and so
  // destroyed before it, while the server can still run handlers until its destructor stops it.
  r.Get("/cp1251", [=](const httplib::Request&, httplib::Response& res) {
    // The first meta has no charset, so the search has to go on to the second.
    res.set_content("<html><head><meta name=x><meta charset=\"windows-1251\"></head><body><article><p>" + cyrillic +
                        "</p></article></body></html>",
                    "text/html");
  });
  // The mixed case and the parameter are there for the error message, which names the type as
  // plain "text/plain".
  r.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("just text", "Text/Plain; charset=utf-8");
  });
  r.Get("/xhtml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><main><p>x</p></main></body></html>", "application/xhtml+xml");
  });
  r.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><nav>only a menu</nav></body></html>", "text/html");
  });
  r.Get("/fails", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  // A redirect from http to a local file must end as an error, not as the file's content.
  r.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hostname"); });
  // The port is known only after start(), so every server.url() call has to come below this line.
  server.start();

  struct Case {
    std::string url;
    std::expected<std::string, std::string> text;
  };
  const Case cases[] = {
      {server.url("/article"), "The heading\nFirst paragraph with a link.\nSecond paragraph."},
      {server.url("/cp1251"), "Привет мир"},
      {server.url("/xhtml"), "x"},
      {server.url("/plain"), std::unexpected("the address is not a web page: text/plain")},
      {server.url("/empty"), std::unexpected("the page has no article text")},
      {server.url("/fails"), std::unexpected("the site answered 500")},
      {"ftp://h.test/page", std::unexpected("the page address is not http(s)")},
  };
  for (const auto& c : cases) {
    auto page = fetch_page(c.url);
    if (c.text) {
      ASSERT_TRUE(page) << c.url << ": " << page.error();
      EXPECT_EQ(page->text, *c.text) << c.url;
    } else {
      // If the fetch succeeds against expectation, its text is compared instead, because error()
      // may not be called on a result that holds a value.
      EXPECT_EQ(page ? "fetched: " + page->text : page.error(), c.text.error()) << c.url;
    }
  }
  auto to_file = fetch_page(server.url("/to-file"));
  ASSERT_FALSE(to_file);
  EXPECT_TRUE(to_file.error().starts_with("the site is out of reach: ")) << to_file.error();

  // A closed port: a server that was there and stopped.
  std::string gone;
  {
    LocalServer stopped;
    stopped.start();
    // The address is copied out before the closing brace, where the destructor stops the server
    // and joins its thread.
    gone = stopped.url("/article");
  }
  auto closed = fetch_page(gone);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("the site is out of reach: ")) << closed.error();
}

}  // namespace
}  // namespace orvik
