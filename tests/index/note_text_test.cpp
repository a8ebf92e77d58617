#include "index/note_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik {
namespace {

using Strings = std::vector<std::string>;

const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');
const std::string kShaC(64, 'c');

Json para(const Json& content) { return Json{{"type", "paragraph"}, {"content", content}}; }
Json note_text_text(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }
Json hard_break() { return Json{{"type", "hardBreak"}}; }
Json note_with_doc(const Json& content) { return Json{{"doc", Json{{"type", "doc"}, {"content", content}}}}; }

TEST(IndexNoteText, DocumentTextAndLineCleanUp) {
  struct Case {
    const char* name;
    Json content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty paragraph adds no line",
       Json::array({para(Json::array({note_text_text("Hello")})), Json{{"type", "paragraph"}}, para(Json::array({note_text_text("World")}))}),
       "Hello\nWorld"},
      {"blank paragraph leaves one empty line",
       Json::array({para(Json::array({note_text_text("Hello")})), para(Json::array({note_text_text("   ")})), para(Json::array({note_text_text("World")}))}),
       "Hello\n\nWorld"},
      {"two hard breaks leave one empty line",
       Json::array({para(Json::array({note_text_text("a"), hard_break(), hard_break(), note_text_text("b")}))}), "a\n\nb"},
      {"hard break and trailing space",
       Json::array({para(Json::array({note_text_text("a "), hard_break(), note_text_text("b")}))}), "a\nb"},
      {"attachment name between spaces",
       Json::array({para(Json::array({note_text_text("See"), Json{{"type", "attachment"}, {"attrs", {{"name", "report.pdf"}}}}}))}),
       "See report.pdf"},
      {"leading space of a line stays, blank edges go",
       Json::array({para(Json::array({note_text_text(" \t ")})), para(Json::array({note_text_text("  indented\u00A0")})),
                    para(Json::array({note_text_text("\u3000")}))}),
       "  indented"},
      {"headings, lists and unknown nodes close lines",
       Json::array({Json{{"type", "heading"}, {"content", Json::array({note_text_text("Title")})}},
                    Json{{"type", "bulletList"},
                         {"content", Json::array({Json{{"type", "listItem"}, {"content", Json::array({para(Json::array({note_text_text("one")}))})}}})}},
                    Json{{"content", Json::array({note_text_text("untyped")})}}, 5, note_text_text("tail")}),
       "Title\none\nuntyped\ntail"},
      {"emoji and mention give nothing",
       Json::array({para(Json::array({note_text_text("x"), Json{{"type", "emoji"}, {"attrs", {{"name", "smile"}}}},
                                      Json{{"type", "mention"}, {"attrs", {{"label", "bob"}}}}, note_text_text("y")}))}),
       "xy"},
      {"carriage returns before line feeds go",
       Json::array({para(Json::array({note_text_text("a\r\nb\r\n")}))}), "a\nb"},
  };
  for (const auto& c : cases) {
    auto f = doc_to_text(note_with_doc(c.content));
    EXPECT_EQ(f.text, c.want) << c.name;
    EXPECT_EQ(f.snippet, make_snippet(c.want)) << c.name;
  }
}

TEST(IndexNoteText, LinksTasksThumbAndFlags) {
  auto link = [](const std::string& href) {
    return Json{{"type", "text"}, {"text", "l"}, {"marks", Json::array({Json{{"type", "link"}, {"attrs", {{"href", href}}}}})}};
  };
  Json note = note_with_doc(Json::array({
      para(Json::array({link("t4vlen://note/ab12-cd?x=1"), link("  t4vlen://note/ab12-cd#y "), link("t4vlen://note/AB12"),
                        link("t4vlen://note/ab"), link("t4vlen://Note/abcd"), link("https://example.com"),
                        link("t4vlen://note/xyz/more")})),
      Json{{"type", "taskList"},
           {"content", Json::array({Json{{"type", "taskItem"}, {"attrs", {{"checked", true}}}},
                                    Json{{"type", "taskItem"}, {"attrs", {{"checked", "true"}}}},
                                    Json{{"type", "taskItem"}}})}},
      Json{{"type", "image"}, {"attrs", {{"blob", std::string(64, 'A')}}}},
      Json{{"type", "image"}, {"attrs", {{"blob", kShaC}}}},
      Json{{"type", "image"}, {"attrs", {{"blob", kShaB}}}},
      Json{{"type", "encrypted"}},
  }));
  note["resources"] = Json::array({Json{{"mime", "image/png"}, {"sha256", kShaA}}});
  auto f = doc_to_text(note);
  EXPECT_EQ(f.links, (Strings{"ab12-cd", "xyz"}));
  EXPECT_EQ(f.todo_done, 1);
  EXPECT_EQ(f.todo_open, 2);
  EXPECT_TRUE(f.has_todo);
  EXPECT_TRUE(f.has_encrypted);
  EXPECT_EQ(f.thumb, kShaC);  // the document's image wins over the attachment list
}

TEST(IndexNoteText, Attachments) {
  Json note = Json::object();
  note["resources"] = Json::array({
      Json{{"mime", " Image/PNG "}, {"sha256", kShaA}, {"missing", true}},
      Json{{"mime", "image/png"}, {"sha256", kShaB}},
      Json{{"mime", "application/pdf"}, {"sha256", kShaC}, {"missing", true}},
      Json{{"mime", "image/svg+xml; charset=utf-8"}, {"sha256", kShaC}},
      Json{{"mime", "image/jpeg"}, {"sha256", std::string(64, 'D')}},
      Json{{"ocr", "  first  "}},
      Json{{"mime", ""}, {"ocr", "second"}},
      "not an object",
      Json{{"mime", "image/png"}, {"sha256", kShaB}, {"ocr", "   "}},
  });
  auto f = doc_to_text(note);
  EXPECT_EQ(f.mimes, " image/png application/pdf image/jpeg ");
  EXPECT_EQ(f.thumb, kShaB);
  EXPECT_EQ(f.image_shas, (Strings{kShaB, kShaC}));
  EXPECT_EQ(f.pdf_shas, (Strings{kShaC}));
  EXPECT_EQ(f.ocr_text, "first\nsecond");
  EXPECT_EQ(doc_to_text(Json::object()).mimes, " ");
}

TEST(IndexNoteText, OtherFields) {
  Json note = {{"id", "abc"},
               {"title", "T"},
               {"notebook", ""},
               {"source", {{"url", "https://x"}, {"kind", 5}}},
               {"created", 12.9},
               {"updated", "soon"},
               {"deletedAt", 18446744073709551615u},
               {"pinned", true},
               {"locked", {{"data", "x"}}},
               {"tags", Json::array({"t1", 3, "t1", "t2"})}};
  auto f = doc_to_text(note);
  EXPECT_EQ(f.id, "abc");
  EXPECT_EQ(f.title, "T");
  EXPECT_EQ(f.notebook, std::optional<std::string>(""));
  EXPECT_EQ(f.source_url, std::optional<std::string>("https://x"));
  EXPECT_EQ(f.source_kind, std::nullopt);
  EXPECT_EQ(f.created, std::optional<int64_t>(12));
  EXPECT_EQ(f.updated, std::nullopt);
  EXPECT_EQ(f.deleted_at, std::optional<int64_t>(INT64_MAX));
  EXPECT_TRUE(f.pinned);
  EXPECT_TRUE(f.locked);
  EXPECT_EQ(f.tags, (Strings{"t1", "t1", "t2"}));
  EXPECT_EQ(doc_to_text(Json{{"created", -1e300}, {"locked", true}}).created, std::optional<int64_t>(INT64_MIN));
  EXPECT_FALSE(doc_to_text(Json{{"locked", true}}).locked);

  auto empty = doc_to_text(Json::array());
  EXPECT_TRUE(empty.id.empty());
  EXPECT_EQ(empty.mimes, " ");
  EXPECT_FALSE(empty.notebook);
}

TEST(IndexNoteText, Snippet) {
  EXPECT_EQ(make_snippet("  a \n\t b  "), "a b");
  EXPECT_EQ(make_snippet(std::string(300, 'x')), std::string(200, 'x'));
  // Counting characters, not bytes.
  std::string cyr;
  for (int i = 0; i < 250; ++i) cyr += "ж";
  std::string want;
  for (int i = 0; i < 200; ++i) want += "ж";
  EXPECT_EQ(make_snippet(cyr), want);
  // The limit falls on the space: it is not left at the end.
  EXPECT_EQ(make_snippet(std::string(199, 'x') + " y"), std::string(199, 'x'));
  EXPECT_EQ(make_snippet(std::string(198, 'x') + " y z"), std::string(198, 'x') + " y");
  EXPECT_EQ(make_snippet(""), "");
}

TEST(IndexNoteText, SearchNormalisationFoldsOnlyYo) {
  EXPECT_EQ(normalize_search_text("Ёлка и ёж, Ещё"), "Елка и еж, Еще");
  EXPECT_EQ(normalize_search_text("Éé ЙйЁ"), "Éé ЙйЕ");
  EXPECT_FALSE(needs_search_normalization("елка"));
  EXPECT_TRUE(needs_search_normalization("ё"));
}

}  // namespace
}  // namespace orvik

namespace orvik {
namespace {

TEST(IndexNoteText, DeeplyNestedDocumentDoesNotExhaustTheStack) {
  Json leaf = {{"type", "text"}, {"text", "deep"}};
  Json node = leaf;
  for (int i = 0; i < 200000; ++i) node = Json{{"type", "blockquote"}, {"content", Json::array({std::move(node)})}};
  auto f = doc_to_text(Json{{"doc", std::move(node)}});
  EXPECT_EQ(f.text, "deep");
}

}  // namespace
}  // namespace orvik
