// Building the merged note from its source notes, and checking the note read back after saving.
#include "merge/merged_note.hpp"

#include <gtest/gtest.h>

namespace orvik {
namespace {

Json text_node(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }
Json paragraph(const std::string& text) { return Json{{"type", "paragraph"}, {"content", {text_node(text)}}}; }
Json heading(const std::string& text) {
  return Json{{"type", "heading"}, {"attrs", {{"level", 2}}}, {"content", {text_node(text)}}};
}
Json rule() { return Json{{"type", "horizontalRule"}}; }
Json merged_note_doc_of(std::vector<Json> nodes) { return Json{{"type", "doc"}, {"content", std::move(nodes)}}; }

TEST(MergedNote, ThreeNotesGiveHeadingsContentsAndRulesBetween) {
  std::vector<Json> notes = {
      {{"id", "a"}, {"title", "Alpha"}, {"notebook", "nb-1"}, {"doc", merged_note_doc_of({paragraph("one"), paragraph("uno")})}},
      {{"id", "b"}, {"title", "  Beta  "}, {"notebook", "nb-2"}, {"doc", merged_note_doc_of({paragraph("two")})}},
      {{"id", "c"}, {"title", " \t\u3000"}, {"doc", merged_note_doc_of({paragraph("three")})}},
  };
  auto merged = build_merged_note(notes, "Untitled");
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ((*merged)["doc"], merged_note_doc_of({heading("Alpha"), paragraph("one"), paragraph("uno"), rule(), heading("  Beta  "),
                                      paragraph("two"), rule(), heading("Untitled"), paragraph("three")}));
  EXPECT_EQ((*merged)["title"], "Alpha");
  EXPECT_EQ((*merged)["notebook"], "nb-1");
  EXPECT_NE((*merged)["id"], "a");
  EXPECT_TRUE((*merged)["id"].get<std::string>().size() == 36);
}

TEST(MergedNote, MembersTakenFromTheNotes) {
  struct Case {
    const char* name;
    std::vector<Json> notes;
    const char* member;
    Json want;
  };
  const std::vector<Case> cases = {
      {"tags once each, exact, texts only",
       {{{"tags", {"a", "b"}}}, {{"tags", {"b", "A", 7}}}},
       "tags",
       {"a", "b", "A"}},
      {"no tags anywhere", {Json::object(), {{"tags", "x"}}}, "tags", Json::array()},
      {"earliest integer creation time", {{{"created", 1000}}, {{"created", 900}}, {{"created", 800.5}}}, "created", 900},
      {"a negative creation time counts", {{{"created", -5}}, {{"created", 10}}}, "created", -5},
      {"first note's source", {{{"source", {{"kind", "web"}}}}, {{"source", {{"kind", "manual"}}}}}, "source",
       {{"kind", "web"}}},
      {"second note's source dropped", {Json::object(), {{"source", {{"kind", "web"}}}}}, "source", nullptr},
      {"first note's title as it stands, blank", {{{"title", "   "}}, {{"title", "B"}}}, "title", "   "},
      {"first note's title of another type", {{{"title", 5}}, {{"title", "B"}}}, "title", 5},
      {"no title", {Json::object(), {{"title", "B"}}}, "title", ""},
      {"no notebook", {Json::object(), {{"notebook", "nb-2"}}}, "notebook", ""},
      {"resources by sha256, first wins",
       {{{"resources", {{{"sha256", "s1"}, {"name", "first"}}, {{"md5", "m1"}}}}},
        {{"resources", {{{"sha256", "s1"}, {"name", "second"}}, {{"md5", "m1"}, {"name", "again"}}, {{"md5", "m2"}}}}}},
       "resources",
       {{{"sha256", "s1"}, {"name", "first"}}, {{"md5", "m1"}}, {{"md5", "m2"}}}},
      {"resources with neither key share one",
       {{{"resources", {{{"name", "x"}}, 7}}}, {{"resources", {{{"name", "y"}}}}}},
       "resources",
       {{{"name", "x"}}}},
  };
  for (const auto& c : cases) {
    auto merged = build_merged_note(c.notes, "Untitled");
    ASSERT_TRUE(merged) << c.name << ": " << merged.error();
    EXPECT_EQ((*merged)[c.member], c.want) << c.name;
  }
}

TEST(MergedNote, OtherMembersAreTheFreshRecordsAndOddDocsGiveOnlyAHeading) {
  std::vector<Json> notes = {
      {{"title", "A"}, {"pinned", true}, {"deletedAt", 5}, {"locked", {{"v", 1}}}, {"evernote", {{"guid", "g"}}},
       {"doc", {{"type", "doc"}}}},
      {{"title", "B"}, {"doc", {{"content", "text"}}}, {"created", 12.5}},
      {{"title", "C"}, {"doc", 3}},
  };
  auto merged = build_merged_note(notes, "Untitled");
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ((*merged)["doc"], merged_note_doc_of({heading("A"), rule(), heading("B"), rule(), heading("C")}));
  EXPECT_FALSE(merged->contains("pinned"));
  EXPECT_FALSE(merged->contains("locked"));
  EXPECT_EQ((*merged)["deletedAt"], nullptr);
  EXPECT_EQ((*merged)["evernote"], nullptr);
  EXPECT_TRUE((*merged)["created"].is_number_integer());
  EXPECT_EQ((*merged)["created"], (*merged)["updated"]) << "the fresh record's time stays";

  EXPECT_EQ(build_merged_note({notes[0]}, "Untitled").error(), "fewer than two notes");
  EXPECT_EQ(build_merged_note({}, "Untitled").error(), "fewer than two notes");
  // A blank title with a blank stand-in gives a heading without text (an empty text node would not
  // be a valid document).
  auto blank = build_merged_note({Json{{"title", ""}}, Json{{"title", "B"}}}, "");
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)["doc"]["content"][0], (Json{{"type", "heading"}, {"attrs", {{"level", 2}}}, {"content", Json::array()}}));
}

TEST(MergedNote, ResourceKeys) {
  EXPECT_EQ(resource_key(Json{{"sha256", "abc"}, {"md5", "m"}}), "abc");
  EXPECT_EQ(resource_key(Json{{"sha256", 5}, {"md5", "m"}}), "md5:m");
  EXPECT_EQ(resource_key(Json{{"md5", 5}}), "md5:");
  EXPECT_EQ(resource_key(Json("abc")), "md5:");
}

TEST(MergedNote, VerifyFindsTheFirstDifferenceInItsOrder) {
  const Json stored = {
      {"id", "m-1"},
      {"notebook", "nb"},
      {"title", "T"},
      {"tags", {"x"}},
      {"created", 900},
      {"source", nullptr},
      {"doc", merged_note_doc_of({heading("T"), Json{{"type", "image"}, {"attrs", {{"blob", "b1"}}}}})},
      {"resources", {{{"sha256", "b1"}}, {{"md5", "m5"}}}},
      {"deletedAt", nullptr},
  };
  EXPECT_TRUE(verify_merged_note(stored, stored));
  // Read back from text, integers come back unsigned: still the same values.
  EXPECT_TRUE(verify_merged_note(parse_json_text(stored.dump()).value(), stored));
  auto with = [&](const char* key, Json value) {
    Json saved = stored;
    saved[key] = std::move(value);
    return saved;
  };
  auto without = [&](const char* key) {
    Json saved = stored;
    saved.erase(key);
    return saved;
  };
  Json other_blob = stored;
  other_blob["doc"]["content"][1]["attrs"]["blob"] = "b2";
  Json two_wrongs = with("tags", {"y"});
  two_wrongs["title"] = "U";
  const std::vector<std::pair<Json, std::string>> cases = {
      {with("id", "m-2"), "the saved note has another id"},
      {with("locked", {{"kind", "own"}}), "the saved note came back encrypted"},
      {with("lockedView", true), "the saved note came back encrypted"},
      {with("deletedAt", 5), "the saved note is in Trash"},
      {with("deletedAt", 5.5), "the saved note is in Trash"},
      {with("notebook", "nb-2"), "the saved note is in another notebook"},
      {without("notebook"), "the saved note is in another notebook"},
      {with("doc", merged_note_doc_of({heading("T")})), "the saved text differs from the merged text"},
      {with("title", "U"), "the saved title differs"},
      {with("tags", {"y"}), "the saved tags differs"},
      {two_wrongs, "the saved title differs"},
      {with("created", 900.0), "the saved created differs"},
      {with("source", {{"kind", "manual"}}), "the saved source differs"},
      {with("resources", {{{"sha256", "b1"}}}), "the saved note lost the file md5:m5"},
      {with("resources", Json::array()), "the saved note lost the file b1"},
  };
  for (const auto& [saved, text] : cases) {
    auto verified = verify_merged_note(saved, stored);
    ASSERT_FALSE(verified) << text;
    EXPECT_EQ(verified.error(), text);
  }
  // Another attachment reference in the text is first of all another text.
  EXPECT_EQ(verify_merged_note(other_blob, stored).error(), "the saved text differs from the merged text");
  // Members that do not count: order of resources, extra saved resources, "locked" that is no object.
  Json tolerated = with("resources", {{{"md5", "m5"}}, {{"sha256", "b1"}}, {{"sha256", "b9"}}});
  tolerated["locked"] = nullptr;
  tolerated["lockedView"] = false;
  tolerated["pinned"] = true;
  EXPECT_TRUE(verify_merged_note(tolerated, stored));
  // A member absent from both is equal.
  EXPECT_TRUE(verify_merged_note(without("source"), without("source")));
}

}  // namespace
}  // namespace orvik
