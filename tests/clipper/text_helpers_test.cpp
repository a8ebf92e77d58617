// The clipper's small text helpers: listing records, titles, links, record fields, paragraphs and
// data: addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "clipper/text_helpers.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using testing::TempDir;

// Feeds small literal inputs to the clipper's text helpers and compares the results exactly. Most
// checks run over tables of cases, with the input printed on failure; the helpers are called
// directly, and only the listing of record files needs a temporary folder. That listing goes by
// the extension alone, so ".json", whose leading dot starts a name and not an extension, is left
// out.
TEST(ClipTextHelpers, JsonFilesInKeepsOnlyTheExactExtension) {
  TempDir dir;
  for (const char* name : {"a.json", ".json", "b.JSON", "c.json.tmp", "d.txt", "json"}) testing::write_bytes(dir / name, "{}");
  std::filesystem::create_directories(dir / "e.json");  // entries need not be files
  std::vector<std::string> names;
  for (const auto& path : json_files_in(dir.path())) names.push_back(path.filename().string());
  // A directory is listed in no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "e.json"}));
  EXPECT_TRUE(json_files_in(dir / "missing").empty());
}

TEST(ClipTextHelpers, TextCases) {
  const std::string a250(250, 'a');
  const std::string a200(200, 'a');
  struct TitleCase {
    std::string text;
    size_t n;
    std::string expected;
  };
  // The text is trimmed first, then cut to n characters, and only a real cut adds the ellipsis.
  for (const auto& c : std::vector<TitleCase>{
           {a250, 200, a200 + "\u2026"},
           {"  " + a200 + "\n", 200, a200},          // exactly n after trimming
           {"\u00A0 Заголовок  ", 5, "Загол\u2026"},  // characters, not bytes; Unicode trim
           {"ab   cd", 3, "ab \u2026"},              // the cut part is not trimmed again
           {"   ", 3, ""},
       }) {
    EXPECT_EQ(truncate_title(c.text, c.n), c.expected) << c.text;
  }

  struct LinkCase {
    std::string text;
    std::optional<std::string> expected;
  };
  for (const auto& c : std::vector<LinkCase>{
           {"see (https://e.test/a_(b).) next", "https://e.test/a_(b"},
           {"http://first.test later https://second.test/x", "https://second.test/x"},
           {"http://ab", "http://ab"},
           {"http://a", std::nullopt},
           {"go https://e.test/«quoted»", "https://e.test/"},
           {"<a href=\"https://e.test/p\">", "https://e.test/p"},
           {"https://e.test/x?!;:,.", "https://e.test/x"},
           {"no link here", std::nullopt},
       }) {
    EXPECT_EQ(first_http_link(c.text), c.expected) << c.text;
  }

  const Json record = {{"title", "T"}, {"n", 5}, {"nul", nullptr}};
  EXPECT_EQ(json_string_field(record, "title"), "T");
  EXPECT_EQ(json_string_field(record, "n"), "");
  EXPECT_EQ(json_string_field(record, "nul"), "");
  EXPECT_EQ(json_string_field(record, "missing"), "");
  // A record that is not an object gives an empty string instead of an exception.
  EXPECT_EQ(json_string_field(Json::array({"title"}), "title"), "");

  // Each "\n" starts a new paragraph, so a final one leaves an empty paragraph; "\r" stays in the
  // text.
  EXPECT_EQ(text_line_paragraph("a & b\n<c>\r\n"), "<p>a &amp; b</p><p>&lt;c&gt;\r</p><p></p>");
  EXPECT_EQ(text_line_paragraph(""), "<p></p>");
  EXPECT_EQ(text_line_paragraph("&lt;"), "<p>&amp;lt;</p>");
}

TEST(ClipTextHelpers, DataUris) {
  struct DecodeCase {
    std::string text;
    std::string expected;  // the bytes, or "!" and the error
  };
  // The "data:" part may be missing and white space around the payload is ignored. The error
  // offset counts from the start of the payload: in "aGV$bG8=" the "$" is at 3.
  for (const auto& c : std::vector<DecodeCase>{
           {"data:image/png;base64,aGVsbG8=", "hello"},
           {"data:;base64, aGVsbG8= \n", "hello"},
           {"base64,aGk=", "hi"},
           {"data:text/plain,hello", "!not a base64 data URI"},
           {"data:image/png;base64,aGV$bG8=", "!base64: invalid character \"$\" at offset 3"},
       }) {
    auto decoded = decode_base64_data_uri(c.text);
    EXPECT_EQ(decoded ? *decoded : "!" + decoded.error(), c.expected) << c.text;
  }

  struct MimeCase {
    std::string text;
    std::optional<std::string> expected;
  };
  // Here, unlike in decoding, "data:" is required; the type ends at ";", at "," or with the text.
  for (const auto& c : std::vector<MimeCase>{
           {"data:image/png;base64,AAAA", "image/png"},
           {"data:text/plain,hi", "text/plain"},
           {"data:image/gif", "image/gif"},
           {"data:", std::nullopt},
           {"data:;base64,AA", std::nullopt},
           {"image/png;base64,AA", std::nullopt},
       }) {
    EXPECT_EQ(data_uri_mime(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace orvik
