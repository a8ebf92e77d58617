// Picture tags, tables, plain text, the preview and content-type character sets of captured pages.
#include "capture/page_html.hpp"

#include <gtest/gtest.h>

namespace orvik {
namespace {

using Urls = std::vector<std::string>;

TEST(PageHtml, PictureTagsGetOneAbsoluteSource) {
  struct Case {
    std::string html;
    std::optional<std::string> page;
    std::string written;
    Urls urls;
  };
  const std::optional<std::string> page = "http://h.test/p/q.html";
  const Case cases[] = {
      {"<IMG SRC=a.png>", page, R"(<img src="http://h.test/p/a.png">)", {"http://h.test/p/a.png"}},
      // A data: source gives way to a lazy address; alone it stays, and nothing is downloaded.
      {R"(<img src="data:image/gif;base64,R0lG" data-src="/big.jpg" alt=x>)", page,
       R"(<img alt="x" src="http://h.test/big.jpg">)", {"http://h.test/big.jpg"}},
      {R"(<img src="data:image/gif;base64,R0lG">)", page, R"(<img src="data:image/gif;base64,R0lG">)", {}},
      // Source sets: the greatest descriptor, 1 when missing, the earlier on a tie.
      {R"(<img srcset="a.jpg 480w, b.jpg 1080w">)", page, R"(<img src="http://h.test/p/b.jpg">)",
       {"http://h.test/p/b.jpg"}},
      {R"(<img srcset="a.jpg 2x, b.jpg">)", page, R"(<img src="http://h.test/p/a.jpg">)", {"http://h.test/p/a.jpg"}},
      {R"(<img srcset="a.jpg 2x, b.jpg 2x" sizes="50vw" loading=lazy>)", page, R"(<img src="http://h.test/p/a.jpg">)",
       {"http://h.test/p/a.jpg"}},
      // Entities decoded once and written back escaped once; other attributes keep their order.
      {R"(<img title='x&amp;y "q"' src="i.png?a=1&amp;b=2" data-x>)", page,
       R"(<img title="x&amp;y &quot;q&quot;" data-x src="http://h.test/p/i.png?a=1&amp;b=2">)",
       {"http://h.test/p/i.png?a=1&b=2"}},
      // The same picture twice: two tags, one address.
      {R"(<img src="/s.png"><p>t</p><img src="http://h.test/s.png">)", page,
       R"(<img src="http://h.test/s.png"><p>t</p><img src="http://h.test/s.png">)", {"http://h.test/s.png"}},
      // Without a page address a relative one stays as written and is not listed.
      {R"(<img src="a.png" />)", std::nullopt, R"(<img src="a.png">)", {}},
      {R"(<img src="ftp://h.test/a.png">)", page, R"(<img src="ftp://h.test/a.png">)", {}},
      {"<p>no pictures</p><imgx>", page, "<p>no pictures</p><imgx>", {}},
  };
  for (const auto& c : cases) {
    auto rewritten = rewrite_img_tags(c.html, c.page);
    EXPECT_EQ(rewritten.html, c.written) << c.html;
    EXPECT_EQ(rewritten.image_urls, c.urls) << c.html;
  }
}

TEST(PageHtml, TablesAreCountedByTheirOpeningTag) {
  EXPECT_EQ(count_html_tag("<TABLE><tr></tr></table><table><tablex>", "table"), 3u);
  EXPECT_EQ(count_html_tag("<p>no table</p>", "table"), 0u);
}

TEST(PageHtml, PlainTextOfHtml) {
  const std::pair<std::string, std::string> cases[] = {
      {"<p>a</p><p>b</p>", "a\nb\n"},
      {"<head><title>t</title></head><script>x()</script><STYLE>p{}</STYLE>one<br/>two<BR>three", "one\ntwo\nthree"},
      {"&amp;nbsp;x&nbsp;y &lt;b&gt; &quot;q&quot; &#39;s&#x27;", " x y <b> \"q\" 's'"},
      {"<li>i</li><h2>h</h2><div>d</div>", "i\nh\nd\n"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(html_to_text(html), text) << html;
}

TEST(PageHtml, PreviewKeepsFourteenLinesOrAboutFifteenHundredBytes) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "  \r\n\n";
  std::string expected;
  for (int i = 1; i <= 14; ++i) expected += "line " + std::to_string(i) + (i < 14 ? "\n" : "");
  EXPECT_EQ(capture_preview_text(twenty), expected);

  std::string long_line(1000, 'x');
  EXPECT_EQ(capture_preview_text(long_line + "\n" + long_line + "\n" + long_line), long_line + "\n" + long_line);
  EXPECT_EQ(capture_preview_text("  \n\t\n"), "");
}

TEST(PageHtml, CharsetOfAContentType) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"text/html; charset=windows-1251", "windows-1251"},
      {"text/html; charset=\"utf-8\"; x=y", "utf-8"},
      {"<meta charset=koi8-r", "koi8-r"},
      {"<meta http-equiv=content-type content=\"text/html; charset=iso-8859-5\"", "iso-8859-5"},
      {"text/html; charset= ", std::nullopt},
      {"text/html", std::nullopt},
      {"text/html; CHARSET=utf-8", std::nullopt},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(charset_from_content_type(text), label) << text;
}

TEST(PageHtml, LargePageDoesNotStopTheRewrite) {
  // Five megabytes of an unclosed tag: the searches give up at their limits, nothing crashes.
  std::string page = "<img src=a.png>" + std::string(5 << 20, 'a') + "<img";
  for (size_t i = 0; i < 2000; ++i) page += " x='";
  auto rewritten = rewrite_img_tags(page, "http://h.test/");
  EXPECT_EQ(rewritten.image_urls, Urls{"http://h.test/a.png"});
  EXPECT_FALSE(html_to_text(page).empty());
}

}  // namespace
}  // namespace orvik
