// The text conversions of clip note building: HTML to text for titles, escaping, and text to
// paragraphs or a link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clipper/clip_note.hpp"

namespace orvik {
namespace {

TEST(ClipNoteText, ConversionsByCase) {
  struct Case {
    std::string got;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {clip_html_to_text("<p>a</p><P>b</P>c<br>d<BR />e<br/>f"), "a\nb\nc\nd\ne\nf"},
      {clip_html_to_text("x<script type=\"t\">var a = '<p>';</script>y<STYLE>p{}</style>z"), "x\ny\nz"},
      // A script without its end is only a tag.
      {clip_html_to_text("<script>open"), "open"},
      {clip_html_to_text("<li>one</li><h6>h</h6><tr><td>c</td></tr><div>d</div>"), "one\nh\nc\nd\n"},
      {clip_html_to_text("a <b class=\"x\">bold</b> 1 < 2"), "a bold 1 < 2"},
      // One entity after another, so an escaped entity is read twice.
      {clip_html_to_text("&amp;lt; &nbsp;&quot;&#39;&gt;"), "<  \"'>"},
      {escape_html("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'"},
      {text_paragraphs_html(" \n "), "<p></p>"},
      {text_paragraphs_html("one\n<two>"), "<p>one</p><p>&lt;two&gt;</p>"},
      {link_or_paragraphs_html("  https://e.test/a?b=1&c=<2>  "),
       "<p>  https://e.test/a?b=1&amp;c=&lt;2&gt;  </p>"},  // the link ends before '<': not the whole text
      {link_or_paragraphs_html("  https://e.test/a?b=1&c=2  "),
       "<p><a href=\"https://e.test/a?b=1&amp;c=2\">https://e.test/a?b=1&amp;c=2</a></p>"},
      {link_or_paragraphs_html("see https://e.test/a"), "<p>see https://e.test/a</p>"},
      {link_or_paragraphs_html("https://e.test/a."), "<p>https://e.test/a.</p>"},
      {link_or_paragraphs_html("  "), ""},
      {default_clip_notebook_name("ro"), "Decupaje"},
      {default_clip_notebook_name("ru"), "Клипы"},
      {default_clip_notebook_name("de"), "Clipped"},
      {truncate_title_200(std::string(201, 'x')), std::string(200, 'x') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  std::string html = "<p>a</p>";
  push_empty_paragraph(html);
  EXPECT_EQ(html, "<p>a</p><p></p>");
}

}  // namespace
}  // namespace orvik
