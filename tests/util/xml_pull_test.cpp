// The lenient pull XML reader: events of every construct, the two kinds of error and what follows
// them, the end of the stream inside each construct, and pieces cut at buffer boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "util/utf8.hpp"
#include "util/xml_pull.hpp"

namespace orvik {
namespace {

struct Feed {
  size_t buffer = XmlPullReader::kReadBuffer;
  size_t per_read = SIZE_MAX;  // bytes the source hands out per call
  std::optional<size_t> fail_after;  // the source fails once this many bytes were handed out
};

// The events as one line: consecutive text (or CDATA) pieces joined, so that the way a stream is
// cut does not change the line.
std::string events_of(const std::string& xml, const Feed& feed = {}, std::vector<std::string>* pieces = nullptr) {
  size_t offset = 0;
  XmlPullReader reader(
      [&](char* buffer, size_t n) -> std::expected<size_t, std::string> {
        if (feed.fail_after && offset >= *feed.fail_after) return std::unexpected("disk gone");
        size_t take = std::min({n, feed.per_read, xml.size() - offset});
        if (feed.fail_after) take = std::min(take, *feed.fail_after - offset);
        std::copy_n(xml.data() + offset, take, buffer);
        offset += take;
        return take;
      },
      feed.buffer);
  std::string out;
  XmlEventKind last = XmlEventKind::End_of_input;
  for (int guard = 0; guard < 100000; ++guard) {
    XmlEvent e = reader.next();
    bool joins = (e.kind == XmlEventKind::Text || e.kind == XmlEventKind::CData) && e.kind == last;
    if (e.continued) {
      EXPECT_TRUE(joins);
    }
    if (e.kind == XmlEventKind::Text) {
      EXPECT_EQ(e.continued, joins);
    }
    if (pieces && (e.kind == XmlEventKind::Text || e.kind == XmlEventKind::CData)) pieces->emplace_back(e.text);
    if (!joins && !out.empty()) out += " | ";
    switch (e.kind) {
      case XmlEventKind::Start: out += "S:" + std::string(e.text); break;
      case XmlEventKind::End: out += "E:" + std::string(e.text); break;
      case XmlEventKind::Empty: out += "M:" + std::string(e.text); break;
      case XmlEventKind::Text: out += (joins ? "" : "T:") + std::string(e.text); break;
      case XmlEventKind::CData: out += (joins ? "" : "C:") + std::string(e.text); break;
      case XmlEventKind::Reference: out += "R:" + std::string(e.text); break;
      case XmlEventKind::Decl: out += "Decl"; break;
      case XmlEventKind::PI: out += "PI"; break;
      case XmlEventKind::Comment: out += "Comment"; break;
      case XmlEventKind::DocType: out += "DocType"; break;
      case XmlEventKind::Error:
        out += (e.fatal ? "FATAL@" : "ERR@") + std::to_string(e.position) + ":" + std::string(e.text);
        break;
      case XmlEventKind::End_of_input: out += "$"; break;
    }
    last = e.kind;
    if (e.kind == XmlEventKind::End_of_input) {
      // The end stays the end.
      EXPECT_EQ(reader.next().kind, XmlEventKind::End_of_input);
      return out;
    }
  }
  ADD_FAILURE() << "no end";
  return out;
}

struct XmlPullCase {
  std::string xml;
  std::string events;
};

void expect_events(const std::vector<XmlPullCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(events_of(c.xml), c.events);
    // The same events when the source hands out one byte at a time into a small buffer.
    EXPECT_EQ(events_of(c.xml, {.buffer = 16, .per_read = 1}), c.events);
    EXPECT_EQ(events_of(c.xml, {.buffer = 300, .per_read = 7}), c.events);
  }
}

TEST(XmlPull, EveryConstructGivesItsEvent) {
  expect_events({
      {"<a x=\"1>2\" y='/>'>hi</a >", "S:a | T:hi | E:a | $"},
      {"<en:note/><b k='v' />", "M:en:note | M:b | $"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><?app data?><r/>", "Decl | PI | M:r | $"},
      {"<!DOCTYPE en-export SYSTEM \"http://xml.evernote.com/pub/evernote-export3.dtd\"><r/>", "DocType | M:r | $"},
      // The internal subset is skipped whole, quoted and commented ">" and "]" included; the
      // entity it defines stays a reference as written.
      {"<!DOCTYPE r [<!ENTITY xxe SYSTEM \"http://127.0.0.1:9/x\"><!-- ]> --><!ENTITY b ']>'>]><r>&xxe;</r>",
       "DocType | S:r | R:xxe | E:r | $"},
      {"<c><![CDATA[a<b>&amp;]]]]></c>", "S:c | C:a<b>&amp;]] | E:c | $"},
      {"<c><![CDATA[]]></c>", "S:c | C: | E:c | $"},
      {"<a><!-- x -- y > --></a>", "S:a | Comment | E:a | $"},
      {"a&amp;b&#x41;&#65;&nbsp;&lt;", "T:a | R:amp | T:b | R:#x41 | R:#65 | R:nbsp | R:lt | $"},
      {"<t>  x \r\n\t</t>", "S:t | T:  x \r\n\t | E:t | $"},
      {"\xEF\xBB\xBF<a/>", "M:a | $"},
      {"<t>Поездка 日本</t>", "S:t | T:Поездка 日本 | E:t | $"},
      // A closing tag closes the innermost element whatever its name.
      {"<a><b></a></b><c/>", "S:a | S:b | E:a | E:b | M:c | $"},
      {"<a\n>x</a\t\n>", "S:a | T:x | E:a | $"},
      {"", "$"},
  });
}

TEST(XmlPull, ErrorsOfFormAreReportedAndReadingGoesOn) {
  expect_events({
      {"<a></a></b><c/>", "S:a | E:a | ERR@7:closing tag </b> with no open element | M:c | $"},
      {"A & B<x/>", "T:A  | ERR@2:\"&\" begins no reference | T: B | M:x | $"},
      {"a&;b", "T:a | ERR@1:\"&\" begins no reference | T:;b | $"},
      {"a&b c;", "T:a | ERR@1:\"&\" begins no reference | T:b c; | $"},
  });
}

TEST(XmlPull, FatalErrorsAreReportedOnceThenOnlyTheEnd) {
  expect_events({
      {"<a>< b</a><c/>", "S:a | FATAL@3:\"<\" begins no tag | $"},
      {"<a>\xFF</a><c/>", "S:a | FATAL@3:text is not valid UTF-8 | $"},
      {"<a>\xC3(ok</a>", "S:a | FATAL@3:text is not valid UTF-8 | $"},
      {"<!FOO><c/>", "FATAL@0:unknown markup after \"<!\" | $"},
      {"<a></ ><c/>", "S:a | FATAL@3:a closing tag without a name | $"},
  });
  // A read that fails: what came before is read, then the failure once.
  EXPECT_EQ(events_of("<a>hello</a><b>", {.fail_after = 10}), "S:a | T:hello | FATAL@10:read failed: disk gone | $");
  EXPECT_EQ(events_of("<a>hello</a><b>", {.buffer = 16, .per_read = 1, .fail_after = 10}),
            "S:a | T:hello | FATAL@10:read failed: disk gone | $");
}

TEST(XmlPull, TheStreamEndingInsideAConstructIsTheEnd) {
  expect_events({
      {"<a>x<b attr=\"1>", "S:a | T:x | $"},
      {"<a>x<b", "S:a | T:x | $"},
      {"<a>x<", "S:a | T:x | $"},
      {"<a>x</a", "S:a | T:x | $"},
      {"<a><![CDATA[abc", "S:a | C:abc | $"},
      {"<a><![CDATA[abc]]", "S:a | C:abc]] | $"},
      {"<a><![CD", "S:a | $"},
      {"<a><!-", "S:a | $"},
      {"<a><!", "S:a | $"},
      {"<a><!-- abc -", "S:a | $"},
      {"<a><!DOC", "S:a | $"},
      {"<a><!DOCTYPE x [ <!ENTITY", "S:a | $"},
      {"<a><?pi ?", "S:a | $"},
      {"<a>&am", "S:a | $"},
      {"<a>&#x4", "S:a | $"},
  });
}

// Long text and CDATA come in pieces of at most kMaxPiece bytes, none of them cutting a
// character, and a long attribute value with ">" in it does not end its tag.
TEST(XmlPull, LongTextComesInWholeCharacterPieces) {
  std::string word;
  for (int i = 0; i < 40000; ++i) word += "жx";  // 120,000 bytes, a two-byte letter every third
  std::string attr(300000, '>');
  std::string xml = "<t a=\"" + attr + "\">" + word + "</t><c><![CDATA[" + word + "]]></c>";
  for (Feed feed : {Feed{}, Feed{.buffer = 100000, .per_read = 4099}}) {
    std::vector<std::string> pieces;
    EXPECT_EQ(events_of(xml, feed, &pieces), "S:t | T:" + word + " | E:t | S:c | C:" + word + " | E:c | $");
    EXPECT_GT(pieces.size(), 2u);
    for (const auto& piece : pieces) {
      EXPECT_LE(piece.size(), XmlPullReader::kMaxPiece);
      EXPECT_TRUE(utf8_valid(piece));
    }
  }
}

// A piece cut exactly where markup begins: the text after the markup is a run of its own.
TEST(XmlPull, TextAfterMarkupNeverContinuesAnEarlierPiece) {
  const std::string run(XmlPullReader::kMaxPiece, 'a');
  EXPECT_EQ(events_of(run + "<b/>x&amp;y"), "T:" + run + " | M:b | T:x | R:amp | T:y | $");
}

TEST(XmlPull, PositionCountsBytesOfTheStream) {
  std::string xml = "\xEF\xBB\xBF<a>Поездка</a>";
  XmlPullReader reader([&, done = false](char* b, size_t n) mutable -> std::expected<size_t, std::string> {
    if (done) return 0;
    done = true;
    std::copy_n(xml.data(), std::min(n, xml.size()), b);
    return std::min(n, xml.size());
  });
  EXPECT_EQ(reader.next().kind, XmlEventKind::Start);
  EXPECT_EQ(reader.position(), 6u);
  EXPECT_EQ(reader.depth(), 1u);
  auto text = reader.next();
  EXPECT_EQ(text.position, 6u);
  EXPECT_EQ(reader.position(), 20u);
  EXPECT_EQ(reader.next().kind, XmlEventKind::End);
  EXPECT_EQ(reader.depth(), 0u);
  EXPECT_EQ(reader.next().kind, XmlEventKind::End_of_input);
  EXPECT_EQ(reader.position(), xml.size());
  EXPECT_EQ(xml_local_name("en:note"), "note");
  EXPECT_EQ(xml_local_name("a:b:c"), "b:c");
  EXPECT_EQ(xml_local_name("note"), "note");
}

}  // namespace
}  // namespace orvik
