/*
 * Exercises the tag hierarchy, the tag listing and the deletion of one or several tags. The chain
 * and link functions are pure and run on maps built in memory; the rest works on a vault whose
 * records are written as files and then indexed. Listing reads the index, so a changed note shows
 * in the counts after index(). Deletion catches the index up itself, rewrites the notes, moves
 * child tags to a surviving ancestor and removes the tag records, and the tests check both the
 * files and the index afterwards.
 */
#include "organize/tags.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "organize/organize_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using testing::exec_ok;
using testing::read_bytes;
using testing::texts_of;

// A chain t0 -> t1 -> ... -> t<links> (each the child of the next).
TagLinks chain(int links) {
  // chain(3) gives t0 to t1, t1 to t2, t2 to t3, and t3 to nothing: four tags for three links.
  TagLinks out;
  for (int i = 0; i < links; ++i) out["t" + std::to_string(i)] = "t" + std::to_string(i + 1);
  // The last tag gets an entry without a parent, so the walk ends at a known top-level tag and not
  // at a missing key.
  out["t" + std::to_string(links)] = std::nullopt;
  return out;
}

TEST(TagChain, WalksUpToTheCap) {
  EXPECT_TRUE(redirect_chain_reaches(chain(3), "t0", "t3"));
  // A tag reaches itself without any step, which is what lets the same walk catch a tag about to
  // become its own parent.
  EXPECT_TRUE(redirect_chain_reaches(chain(3), "t2", "t2"));
  // The walk goes from child to parent only, so the top does not reach the bottom.
  EXPECT_FALSE(redirect_chain_reaches(chain(3), "t3", "t0"));
  EXPECT_FALSE(redirect_chain_reaches(chain(3), "unknown", "t0"));
  // These three lines pin the cap. With 999 links the chain has 1000 tags and the walk sees its
  // end, so it can say that "elsewhere" is not on it. One more link and the walk gives up first
  // and answers true: a chain too long to follow is treated as reaching the id, so a caller that
  // guards against cycles refuses the link.
  EXPECT_FALSE(redirect_chain_reaches(chain(999), "t0", "elsewhere"));
  EXPECT_TRUE(redirect_chain_reaches(chain(999), "t0", "t999"));
  EXPECT_TRUE(redirect_chain_reaches(chain(1000), "t0", "elsewhere"));
  // A stored cycle ends at the cap instead of looping.
  TagLinks cycle = {{"a", "b"}, {"b", "a"}};
  EXPECT_TRUE(redirect_chain_reaches(cycle, "a", "elsewhere"));
}

TEST(TagChain, LinksComeFromObjectRecordsWithTextIds) {
  // Four records give two links: a has the parent b; b has a number as its parent and counts as
  // top-level; the record with the id 5 and the array are left out altogether.
  TagLinks links = tag_links({Json{{"id", "a"}, {"parent", "b"}}, Json{{"id", "b"}, {"parent", 7}},
                              Json{{"id", 5}, {"parent", "a"}}, Json::array()});
  EXPECT_EQ(links, (TagLinks{{"a", "b"}, {"b", std::nullopt}}));
}

class OrganizeTags : public testing::OrganizeTest {};

TEST_F(OrganizeTags, ListingCountsLiveNotesAndReadsSynonymsLeniently) {
  auto empty = list_tags(session());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  tag("tag-b", {{"name", "beta"}, {"synonyms", {"B"}}});
  tag("tag-a", {{"name", "Alpha"}, {"parent", "tag-b"}});
  tag("tag-t", {{"name", "trashed only"}});
  note("nt1", {"tag-a", "tag-b"});
  note("nt2", {"tag-a"});
  // tag-t is carried only by a trashed note, so it is listed with a count of 0. The same note does
  // not raise the count of tag-a, which stays at 2.
  note("nt3", {"tag-t", "tag-a"}, {{"deletedAt", 5000}});
  index();
  // The rows go straight into the table after index(), because they test how the listing reads odd
  // column values: a NULL name is listed as null and comes first, and synonyms that are NULL or
  // not JSON are read as an empty array.
  exec_ok(f.db(), "INSERT INTO tags(id,name,parent,synonyms) VALUES('tag-n',NULL,NULL,NULL),"
                  "('tag-x','x',NULL,'not json')");

  auto tags = list_tags(session());
  ASSERT_TRUE(tags) << tags.error();
  std::vector<std::string> rendered;
  for (const auto& t : *tags) rendered.push_back(t.dump());
  EXPECT_EQ(rendered, (std::vector<std::string>{
                          R"({"count":0,"id":"tag-n","name":null,"parent":null,"synonyms":[]})",
                          R"({"count":2,"id":"tag-a","name":"Alpha","parent":"tag-b","synonyms":[]})",
                          R"({"count":1,"id":"tag-b","name":"beta","parent":null,"synonyms":["B"]})",
                          R"({"count":0,"id":"tag-t","name":"trashed only","parent":null,"synonyms":[]})",
                          R"({"count":0,"id":"tag-x","name":"x","parent":null,"synonyms":[]})",
                      }));
}

// The counts follow the notes as the index takes each change in: a note retagged, trashed, restored,
// gone from the vault and written again.
TEST_F(OrganizeTags, ListedCountsFollowTheNotesThroughChanges) {
  // One change to the vault and the live-note counts expected once the index has taken it in. The
  // steps build on each other, so their order is part of the test.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::map<std::string, int64_t> counts;
  };
  const Json trashed = {{"deletedAt", 5000}};
  // Following tag-b through the steps: nt1 gives 1, since nt3 is in the trash; retagging nt1 keeps
  // it at 1; restoring nt3 makes 2; removing nt2, which never had it, changes nothing; trashing
  // nt1 leaves nt3 alone with 1. A count adjusted wrongly in one step would carry over into the
  // next ones.
  const std::vector<Step> steps = {
      {"three notes, one in the trash",
       [&] {
         note("nt1", {"tag-a", "tag-b"});
         note("nt2", {"tag-a"});
         note("nt3", {"tag-b", "tag-c"}, trashed);
       },
       {{"tag-a", 2}, {"tag-b", 1}, {"tag-c", 0}}},
      {"a note retagged", [&] { note("nt1", {"tag-b", "tag-c"}); },
       {{"tag-a", 1}, {"tag-b", 1}, {"tag-c", 1}}},
      {"the trashed note restored", [&] { note("nt3", {"tag-b", "tag-c"}); },
       {{"tag-a", 1}, {"tag-b", 2}, {"tag-c", 2}}},
      {"a note gone from the vault", [&] { std::filesystem::remove_all(note_file("nt2").parent_path()); },
       {{"tag-a", 0}, {"tag-b", 2}, {"tag-c", 2}}},
      {"it comes back, and another goes to the trash",
       [&] {
         note("nt2", {"tag-a", "tag-c"});
         note("nt1", {"tag-b", "tag-c"}, trashed);
       },
       {{"tag-a", 1}, {"tag-b", 1}, {"tag-c", 2}}},
  };
  // The tag records are written once, ahead of the steps; from then on only notes change, so any
  // change in the counts comes from the notes.
  for (const char* id : {"tag-a", "tag-b", "tag-c"}) tag(id, {{"name", id}});
  for (const auto& step : steps) {
    // Names the step in every failure below, since all steps share the same lines.
    SCOPED_TRACE(step.what);
    step.change();
    index();
    auto tags = list_tags(session());
    ASSERT_TRUE(tags) << tags.error();
    std::map<std::string, int64_t> counts;
    // Keyed by id, so this test does not depend on the order of the listing.
    for (const auto& t : *tags) counts[t["id"].get<std::string>()] = t["count"].get<int64_t>();
    EXPECT_EQ(counts, step.counts);
  }
}

TEST_F(OrganizeTags, DeletingATagRewritesOnlyTheNotesThatCarryIt) {
  tag("tag-d", {{"name", "doomed"}});
  tag("tag-k", {{"name", "kept"}});
  // Both copies of tag-d go; the number and the null are not the deleted tag and stay in their
  // order, giving 7, tag-k, null.
  note("nt1", {"tag-d", 7, "tag-k", "tag-d", nullptr});
  note("nt2", {"tag-k"});
  note("nt3", {"tag-d"}, {{"locked", {{"kind", "own"}, {"data", "sealed"}}}});
  index();
  // The index still lists n4 for the tag, but its file no longer carries it.
  note("nt4", {"tag-d"});
  index();
  // No index() follows, on purpose: the index is left behind the file.
  note("nt4", {"tag-k"});
  const std::string n2_before = read_bytes(note_file("nt2"));
  const std::string n4_before = read_bytes(note_file("nt4"));

  // The catch-up runs first, so n4's file is what counts.
  auto changed = delete_tag(session(), "tag-d");
  ASSERT_TRUE(changed) << changed.error();
  // The two are nt1 and nt3. nt4 is not counted, because its file no longer has the tag when the
  // deletion looks.
  EXPECT_EQ(*changed, 2);

  Json n1 = note_json("nt1");
  EXPECT_EQ(n1["tags"], (Json{7, "tag-k", nullptr}));
  EXPECT_EQ(n1["updated"], 1000);
  EXPECT_FALSE(exists(note_file("nt1").parent_path() / "history"));
  // A locked note loses the tag from its clear `tags`; its sealed part stays as it was.
  Json n3 = note_json("nt3");
  EXPECT_EQ(n3["tags"], Json::array());
  EXPECT_EQ(n3["locked"]["data"], "sealed");
  EXPECT_EQ(read_bytes(note_file("nt2")), n2_before);
  EXPECT_EQ(read_bytes(note_file("nt4")), n4_before);

  EXPECT_FALSE(exists(record_file("tags", "tag-d")));
  EXPECT_EQ(indexed_tags("nt1"), (std::vector<std::string>{"tag-k"}));
  EXPECT_TRUE(indexed_tags("nt3").empty());
  EXPECT_EQ(texts_of(f.db(), "SELECT id FROM tags ORDER BY id"), (std::vector<std::string>{"tag-k"}));
}

TEST_F(OrganizeTags, DeletionErrors) {
  EXPECT_EQ(delete_tag(session(), "Bad_Id").error(), "invalid id: Bad_Id");
  auto missing = delete_tag(session(), "tag-none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("tag tag-none not found: reading ")) << missing.error();
  EXPECT_TRUE(missing.error().find("tags/tag-none.json") != std::string::npos) << missing.error();

  // A note that cannot be written stops the deletion with the tag record still in place: here one
  // that claims an encrypted notebook, which takes notes by no other way than a move.
  tag("tag-d", {{"name", "doomed"}});
  // The presence of this file is what makes nb-secure an encrypted notebook for the write of nt1
  // below, which is then refused.
  testing::write_bytes(vault() / "secure" / "nb-secure" / "notebook.json", "{}");
  note("nt1", {"tag-d"}, {{"notebook", "nb-secure"}});
  index();
  EXPECT_EQ(delete_tag(session(), "tag-d").error(), "encrypted notebooks take notes only with Move to notebook");
  // The notes are rewritten before the tag record is removed. In the other order a failed write
  // would leave a note carrying a tag that has no record.
  EXPECT_TRUE(exists(record_file("tags", "tag-d")));
  EXPECT_EQ(note_json("nt1")["tags"], (Json{"tag-d"}));
}

TEST_F(OrganizeTags, ChildrenOfADeletedTagMoveToItsParent) {
  tag("tag-a", {{"name", "a"}});
  tag("tag-b", {{"name", "b"}, {"parent", "tag-a"}});
  tag("tag-c", {{"name", "c"}, {"parent", "tag-b"}, {"created", 42}});
  tag("tag-d", {{"name", "d"}, {"parent", "tag-b"}});
  tag("tag-e", {{"name", "e"}, {"parent", "tag-a"}});
  ASSERT_TRUE(delete_tag(session(), "tag-b"));
  EXPECT_EQ(record("tags", "tag-c")["parent"], "tag-a");
  // Moving a child replaces its parent and keeps the other members of its record.
  EXPECT_EQ(record("tags", "tag-c")["created"], 42);
  EXPECT_EQ(record("tags", "tag-d")["parent"], "tag-a");

  // A top-level tag hands its children the top.
  ASSERT_TRUE(delete_tag(session(), "tag-a"));
  EXPECT_EQ(record("tags", "tag-c")["parent"], nullptr);
  EXPECT_EQ(record("tags", "tag-e")["parent"], nullptr);
}

TEST_F(OrganizeTags, AStoredCycleEndsWithATopLevelTag) {
  tag("tag-a", {{"name", "a"}, {"parent", "tag-b"}});
  tag("tag-b", {{"name", "b"}, {"parent", "tag-a"}});
  ASSERT_TRUE(delete_tag(session(), "tag-a"));
  // tag-b would inherit the parent of tag-a, which is tag-b itself, so it becomes top-level
  // instead of pointing at itself.
  EXPECT_EQ(record("tags", "tag-b")["parent"], nullptr);

  // A child that would become its own ancestor's parent goes to the top as well.
  tag("tag-p", {{"name", "p"}, {"parent", "tag-q"}});
  tag("tag-q", {{"name", "q"}, {"parent", "tag-x"}});
  tag("tag-x", {{"name", "x"}, {"parent", "tag-p"}});
  // The links run p to q to x to p. With tag-x gone its child tag-q would inherit tag-p, but tag-p
  // is already a child of tag-q, so tag-q is cut loose and tag-p keeps its place under it.
  ASSERT_TRUE(delete_tag(session(), "tag-x"));
  EXPECT_EQ(record("tags", "tag-q")["parent"], nullptr);
}

TEST_F(OrganizeTags, DeletingSeveralTagsWritesEachNoteOnce) {
  // An empty list succeeds with zero counts, whereas a list in which no id has a record is an
  // error.
  auto none = delete_tags(session(), {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->notes_changed, 0);
  EXPECT_EQ(none->tags_deleted, 0);
  EXPECT_EQ(delete_tags(session(), {"tag-none", "Bad"}).error(), "none of these tags are in the vault");

  tag("tag-a", {{"name", "a"}});
  tag("tag-b", {{"name", "b"}});
  tag("tag-k", {{"name", "k"}});
  note("nt1", {"tag-a", "tag-k", "tag-b"});
  note("nt2", {"tag-b"});
  note("nt3", {"tag-k"});
  index();
  // A missing id and a repeated one do not stop the rest of the list. nt1 carries both tags but
  // counts as one changed note, because they are removed in a single write; with nt2 that makes 2.
  auto counts = delete_tags(session(), {"tag-a", "tag-missing", "tag-b", "tag-a"});
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->notes_changed, 2);
  EXPECT_EQ(counts->tags_deleted, 3);
  EXPECT_EQ(note_json("nt1")["tags"], (Json{"tag-k"}));
  EXPECT_EQ(note_json("nt2")["tags"], Json::array());
  EXPECT_EQ(texts_of(f.db(), "SELECT id FROM tags ORDER BY id"), (std::vector<std::string>{"tag-k"}));
}

TEST_F(OrganizeTags, ChildrenOfSeveralDeletedTagsFindTheNearestSurvivingAncestor) {
  tag("tag-g", {{"name", "g"}});
  tag("tag-p", {{"name", "p"}, {"parent", "tag-g"}});
  tag("tag-c", {{"name", "c"}, {"parent", "tag-p"}});
  tag("tag-k", {{"name", "k"}, {"parent", "tag-c"}});
  auto counts = delete_tags(session(), {"tag-p", "tag-c"});
  ASSERT_TRUE(counts) << counts.error();
  // The parent of tag-k is tag-c, whose parent tag-p is deleted too, so the search goes on up to
  // tag-g. Stopping after one step would leave tag-k under a tag that no longer exists.
  EXPECT_EQ(record("tags", "tag-k")["parent"], "tag-g");
}

}  // namespace
}  // namespace orvik
