// The tag list of an encrypted notebook: validation, the repair of merge loops, the damage test of
// conflict copies, and their folding into tags.json.
#include <gtest/gtest.h>

#include "crypto/sealed.hpp"
#include "secure_support.hpp"
#include "util/base64.hpp"

namespace orvik {
namespace {

using testing::SecureTest;
using testing::tag;
using testing::write_bytes;

// Checks how the tag list of an encrypted notebook is parsed, repaired and folded together with
// its conflict copies. The plain tests run the list functions on values in memory; the fixture
// tests write real tags files, rename them to conflict names and fold them back. The damage test
// decides a copy's fate in the fold: a damaged copy is set aside, while one in a newer format
// makes the fold fail and stays where it is. The finder returns a pointer into the list it was
// given, so the list must outlive the pointer.
const Json* find(const SecureTagList& list, const std::string& id) {
  for (const auto& t : list) {
    if (t["id"] == id) return &t;
  }
  return nullptr;
}

TEST(SecureTags, ValidationRefusesMalformedLists) {
  // One fault per entry, in order: no tags key, tags as an object, no name, an id in capitals, a
  // deleted flag that is no boolean, a colour that is a number, a merge target that is no id, and
  // an array at the top. They share one message, so it does not tell which rule was broken.
  const std::vector<Json> bad = {
      Json{{"tag", Json::array()}},
      Json{{"tags", Json::object()}},
      Json{{"tags", Json::array({Json{{"id", "abc"}}})}},
      Json{{"tags", Json::array({Json{{"id", "ABC"}, {"name", "x"}}})}},
      Json{{"tags", Json::array({Json{{"id", "abc"}, {"name", "x"}, {"deleted", "yes"}}})}},
      Json{{"tags", Json::array({Json{{"id", "abc"}, {"name", "x"}, {"color", 3}}})}},
      Json{{"tags", Json::array({Json{{"id", "abc"}, {"name", "x"}, {"mergedInto", "B!"}}})}},
      Json::array(),
  };
  for (const auto& value : bad) {
    auto list = parse_tag_list(value);
    ASSERT_FALSE(list) << value.dump();
    EXPECT_EQ(list.error(), "tags.json: unknown format");
  }
  auto empty = parse_tag_list(Json{{"tags", Json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Null in an optional field passes like an absent one, and the unknown key survives the parse,
  // so a list read and written again can carry it along.
  auto kept = parse_tag_list(Json{{"tags", Json::array({Json{{"id", "abc"}, {"name", "x"}, {"color", nullptr},
                                                              {"deleted", nullptr}, {"mergedInto", nullptr},
                                                              {"extra", 1}}})}});
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)[0]["extra"], 1);
}

TEST(SecureTags, MergeLoopsOfTwoAndThreeAreBroken) {
  // aaa and bbb are deleted in favour of each other, which leaves no live tag to resolve to. The
  // repair revives one by erasing both its keys. In both lists of this test that is the smallest
  // id, not the first entry.
  SecureTagList two = {tag("aaa", true, "bbb"), tag("bbb", true, "aaa")};
  repair_merge_cycles(two);
  EXPECT_FALSE(two[0].contains("deleted"));
  EXPECT_FALSE(two[0].contains("mergedInto"));
  EXPECT_EQ(two[1]["mergedInto"], "aaa");

  // ddd hangs off the loop without being part of it. After the repair its chain ddd, ccc, aaa ends
  // at a live tag.
  SecureTagList three = {tag("ccc", true, "aaa"), tag("aaa", true, "bbb"), tag("bbb", true, "ccc"),
                         tag("ddd", true, "ccc")};
  repair_merge_cycles(three);
  EXPECT_FALSE(three[1].contains("deleted"));
  EXPECT_EQ(three[0]["mergedInto"], "aaa");
  // bbb pointed at ccc before and now points straight at the revived aaa.
  EXPECT_EQ(three[2]["mergedInto"], "aaa");
  EXPECT_EQ(three[3]["mergedInto"], "ccc");  // not in the loop: untouched
  EXPECT_EQ(three[3]["deleted"], true);
}

TEST(SecureTags, KnownTagsFollowMergesOfDeletedTags) {
  const SecureTagList list = {tag("xxx", true, "yyy"), tag("yyy"), tag("old", true)};
  EXPECT_TRUE(tags_all_known(list, Json::array({"xxx"})));
  // Known means found in the list, not live: old is deleted and merged into nothing, yet it
  // counts.
  EXPECT_TRUE(tags_all_known(list, Json::array({"old"})));
  EXPECT_FALSE(tags_all_known(list, Json::array({"zzz"})));
  EXPECT_FALSE(tags_all_known(list, Json::array({1})));
  EXPECT_TRUE(tags_all_known(list, Json::array()));
  // A null value names no tags, so it passes even against an empty list.
  EXPECT_TRUE(tags_all_known({}, Json()));
  EXPECT_FALSE(tags_all_known({}, Json::array({"yyy"})));
  // Resolving is stricter than knowing: it follows the merge from xxx to yyy, and gives nothing
  // for old, whose chain ends at a deleted tag.
  EXPECT_EQ(resolve_live_tag(list, "xxx"), "yyy");
  EXPECT_EQ(resolve_live_tag(list, "old"), std::nullopt);
}

TEST(SecureTags, DamageTestNeedsNoKey) {
  // The key serves just to seal one good sample. The function under test receives bytes alone and
  // must judge by their outer form.
  const auto key = testing::notebook_key(1);
  auto envelope = [](const std::string& sealed) { return Json{{"v", 1}, {"data", base64_encode(sealed)}}.dump(); };
  const std::string good = crypto::seal_with_random_nonce(key, "{}", "secure/nb1/tags");
  struct Case {
    std::string bytes;
    bool damaged;
  };
  // Bad JSON, a missing or undecodable data field and sealed bytes cut short are damage. An
  // envelope with another version, or none, is not, even if its data is unreadable: it may be a
  // format this code does not know.
  const std::vector<Case> cases = {
      {"not json", true},
      {"[1]", true},
      {R"({"v":1})", true},
      {R"({"v":1,"data":"%%"})", true},
      {envelope("T4VE"), true},
      {envelope("ABCDEFGH"), true},
      {envelope(std::string("T4VE\x01", 5)), true},
      {envelope(good.substr(0, 44)), true},
      {envelope(good), false},
      {envelope(std::string("T4VE\x02", 5)), false},  // a newer sealed format
      {R"({"v":2,"data":"%%"})", false},
      {R"({"data":1})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tags_copy_is_damaged(c.bytes), c.damaged) << c.bytes;
}

TEST_F(SecureTest, FoldingMergesCopiesDeletionWins) {
  ASSERT_TRUE(write_secure_tags(vault, nb, key, {tag("xxx"), tag("zzz", true)}));
  // Copies are written with the main file's writer, then renamed to their conflict names.
  ASSERT_TRUE(write_secure_tags(vault, nb, key, {tag("xxx", true), tag("zzz"), tag("yyy")}));
  // The rename takes tags.json away, so the main list has to be written again before folding.
  std::filesystem::rename(dir() / "tags.json", dir() / "tags.conflicted.json");
  ASSERT_TRUE(write_secure_tags(vault, nb, key, {tag("xxx"), tag("zzz", true)}));

  auto folded = fold_tags_conflict_copies(vault, nb, key);
  ASSERT_TRUE(folded) << folded.error();
  // The result is an optional inside an expected: an error, a merged list, or success with nothing
  // merged.
  ASSERT_TRUE(*folded);
  const SecureTagList& list = **folded;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ((*find(list, "xxx"))["deleted"], true);  // deleted on the other device
  EXPECT_EQ((*find(list, "zzz"))["deleted"], true);  // stays deleted
  EXPECT_EQ(list[2]["id"], "yyy");                   // unknown: appended
  EXPECT_FALSE(std::filesystem::exists(dir() / "tags.conflicted.json"));
  auto stored = read_secure_tags(vault, nb, key);
  ASSERT_TRUE(stored);
  // What the fold returns is also what it wrote to tags.json.
  EXPECT_EQ(*stored, list);

  auto again = fold_tags_conflict_copies(vault, nb, key);
  ASSERT_TRUE(again);
  // The first fold removed the copy, so a second one has nothing to merge and returns the empty
  // optional.
  EXPECT_FALSE(*again);
}

TEST_F(SecureTest, DamagedCopiesAreSetAsideAndNewerFormatsFailTheMerge) {
  // The set-aside name carries the wall time in milliseconds. The test never moves the clock, yet
  // both files must survive, so the second takes the next number, 1700000000001.
  ManualClock wall(1'700'000'000'000);
  const std::string damaged = Json{{"v", 1}, {"data", base64_encode(std::string("T4VE\x01", 5))}}.dump();
  write_bytes(dir() / "tags.Conflict 1.json", damaged);
  write_bytes(dir() / "tags.Conflict 2.json", damaged);
  auto folded = fold_tags_conflict_copies(vault, nb, key, wall);
  ASSERT_TRUE(folded) << folded.error();
  EXPECT_FALSE(*folded);
  EXPECT_TRUE(std::filesystem::exists(dir() / "tags.json.damaged-1700000000000"));
  EXPECT_TRUE(std::filesystem::exists(dir() / "tags.json.damaged-1700000000001"));
  EXPECT_EQ(diag_count("is damaged, set aside as tags.json.damaged-"), 2u);

  write_bytes(dir() / "tags.sync-conflict-1.json", R"({"v":2,"data":"AAAA"})");
  auto failed = fold_tags_conflict_copies(vault, nb, key, wall);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "nb1: tags file has an unknown format");
  // The failed fold must leave the copy in place, since its content has not reached tags.json.
  EXPECT_TRUE(std::filesystem::exists(dir() / "tags.sync-conflict-1.json"));

  // Through the refresh the failure marks the tags unreadable.
  open_in_session();
  with_notebook([](OpenedNotebook& notebook) { EXPECT_TRUE(notebook.tags_unreadable); });
  EXPECT_EQ(diag_count("[secure] nb1: tags conflict copies stay: nb1: tags file has an unknown format"), 1u);
}

TEST_F(SecureTest, RemovingACopyThatIsGoneIsNoError) {
  EXPECT_TRUE(remove_copy_file(dir() / "tags.conflicted.json"));
  // A directory with something inside cannot be removed like a file, which forces a real error
  // without relying on file permissions.
  std::filesystem::create_directories(dir() / "tags.x.conflicted.json" / "inside");
  auto removed = remove_copy_file(dir() / "tags.x.conflicted.json");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("the copy could not be removed: ")) << removed.error();
}

}  // namespace
}  // namespace orvik
