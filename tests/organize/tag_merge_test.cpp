/*
 * Merges tags into a target and checks every place the merge touches: the notes' `tags` arrays,
 * the target's synonyms, the parents of child tags, the merged tag records and the index. Records
 * are written as files, merged through the helper that unwraps the count of changed notes, and
 * read back from disk. Byte comparisons prove that files with nothing to change are left alone.
 * The last test covers the redirect table, which lives in the index database rather than in the
 * vault's files.
 */
#include "organize/tag_merge.hpp"

#include <gtest/gtest.h>

#include "organize/organize_fixture.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using testing::exec_ok;
using testing::read_bytes;
using testing::texts_of;

class OrganizeTagMerge : public testing::OrganizeTest {
 protected:
  // Returns the number of notes changed, or -1 after reporting a failure, a value no expected
  // count can match.
  int64_t merge(const std::vector<std::string>& from, const std::string& into) {
    auto r = merge_tags(session(), from, into);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : -1;
  }
};

TEST_F(OrganizeTagMerge, NotesCarryTheTargetOnceAndOnlyChangedNotesAreWritten) {
  tag("tag-a", {{"name", "a"}});
  tag("tag-b", {{"name", "b"}});
  tag("tag-t", {{"name", "t"}, {"created", 77}});
  note("nt1", {"tag-a", "tag-b", "tag-t"});
  // Traced through the merge: the first tag-a becomes tag-t in its place, tag-x stays, 3 stays,
  // and the second tag-a and the second 3 are dropped as repeats. The result is tag-t, tag-x, 3,
  // so members that are not text survive but are not kept twice.
  note("nt2", {"tag-a", "tag-x", 3, "tag-a", 3});
  // Repeats alone are no reason to write: this note carries no merged tag, so its doubled tag-x
  // stays and the file keeps its bytes.
  note("nt3", {"tag-x", "tag-x"});
  note("nt4", {"tag-b"}, {{"deletedAt", 9000}});
  index();
  const std::string nt3_before = read_bytes(note_file("nt3"));

  // The three are nt1, nt2 and nt4; a note in the trash is merged and counted like a live one.
  EXPECT_EQ(merge({"tag-a", "tag-b"}, "tag-t"), 3);
  EXPECT_EQ(note_json("nt1")["tags"], (Json{"tag-t"}));
  EXPECT_EQ(note_json("nt2")["tags"], (Json{"tag-t", "tag-x", 3}));
  EXPECT_EQ(note_json("nt4")["tags"], (Json{"tag-t"}));
  EXPECT_EQ(note_json("nt1")["updated"], 1000);
  // The merge is not an edit of the note: `updated` keeps its value and no history folder appears.
  EXPECT_FALSE(exists(note_file("nt1").parent_path() / "history"));
  EXPECT_EQ(read_bytes(note_file("nt3")), nt3_before);

  EXPECT_FALSE(exists(record_file("tags", "tag-a")));
  EXPECT_FALSE(exists(record_file("tags", "tag-b")));
  Json target = record("tags", "tag-t");
  EXPECT_EQ(target["synonyms"], (Json{"a", "b"}));
  EXPECT_EQ(target["created"], 77);
  EXPECT_EQ(target["id"], "tag-t");

  EXPECT_EQ(indexed_tags("nt1"), (std::vector<std::string>{"tag-t"}));
  // The index holds just the text ids of nt2; the 3 stays in the file alone.
  EXPECT_EQ(indexed_tags("nt2"), (std::vector<std::string>{"tag-t", "tag-x"}));
  EXPECT_EQ(texts_of(f.db(), "SELECT id FROM tags ORDER BY id"), (std::vector<std::string>{"tag-t"}));
  EXPECT_EQ(texts_of(f.db(), "SELECT synonyms FROM tags"), (std::vector<std::string>{R"(["a","b"])"}));

  // Merging again finds nothing left to do and adds nothing twice.
  EXPECT_EQ(merge({"tag-a", "tag-b"}, "tag-t"), 0);
  EXPECT_EQ(record("tags", "tag-t")["synonyms"], (Json{"a", "b"}));
  EXPECT_EQ(note_json("nt1")["tags"], (Json{"tag-t"}));
}

TEST_F(OrganizeTagMerge, NamesBecomeSynonymsWithoutRepeatsInAnyCase) {
  tag("tag-w", {{"name", "Work"}, {"synonyms", {"job", 5}}});
  tag("tag-v", {{"name", "JOB"}, {"synonyms", {"Gig", "work"}}});
  tag("tag-t", {{"name", "work"}, {"synonyms", {"Office"}}});
  merge({"tag-w", "tag-v"}, "tag-t");
  // Office was there first. "Work" equals the target's own name when case is ignored, so it is
  // dropped; job is added and the number 5 skipped. From tag-v, "JOB" repeats job, Gig is new and
  // "work" is the target's name again.
  EXPECT_EQ(record("tags", "tag-t")["synonyms"], (Json{"Office", "job", "Gig"}));

  // Two merged names that differ only in case: the first one stays.
  tag("tag-p", {{"name", "Paris"}});
  tag("tag-q", {{"name", "PARIS"}});
  tag("tag-c", {{"name", "city"}});
  merge({"tag-p", "tag-q"}, "tag-c");
  EXPECT_EQ(record("tags", "tag-c")["synonyms"], (Json{"Paris"}));
}

TEST_F(OrganizeTagMerge, ChildrenMoveUnderTheTargetWithoutCycles) {
  // g <- a (merged), with children k, the target t, and r, which is the target's parent.
  tag("tag-g", {{"name", "g"}});
  tag("tag-a", {{"name", "a"}, {"parent", "tag-g"}});
  tag("tag-k", {{"name", "k"}, {"parent", "tag-a"}});
  tag("tag-r", {{"name", "r"}, {"parent", "tag-a"}});
  tag("tag-t", {{"name", "t"}, {"parent", "tag-r"}});
  tag("tag-m", {{"name", "m"}, {"parent", "tag-a"}});
  tag("tag-n", {{"name", "n"}, {"parent", "tag-m"}});
  // tag-k and tag-n simply move to tag-t. tag-r cannot: tag-t is its child, so the two would
  // become each other's parent, and tag-r goes to the top instead. tag-m is a child of a merged
  // tag and merged itself, so its record disappears.
  merge({"tag-a", "tag-m"}, "tag-t");
  EXPECT_EQ(record("tags", "tag-k")["parent"], "tag-t");
  EXPECT_EQ(record("tags", "tag-r")["parent"], nullptr);
  EXPECT_EQ(record("tags", "tag-t")["parent"], "tag-r");
  EXPECT_EQ(record("tags", "tag-n")["parent"], "tag-t");
  EXPECT_FALSE(exists(record_file("tags", "tag-m")));

  // The target itself, when its parent is merged, goes to the top.
  tag("tag-x", {{"name", "x"}});
  tag("tag-y", {{"name", "y"}, {"parent", "tag-x"}});
  merge({"tag-x"}, "tag-y");
  EXPECT_EQ(record("tags", "tag-y")["parent"], nullptr);
}

TEST_F(OrganizeTagMerge, NothingToMergeAndTargetErrors) {
  tag("tag-t", {{"name", "t"}});
  note("nt1", {"tag-t"});
  index();
  const std::string before = read_bytes(record_file("tags", "tag-t"));
  // The target among its own sources is ignored; otherwise the merge would delete the record it
  // merges into.
  EXPECT_EQ(merge({"tag-t"}, "tag-t"), 0);
  // Unusable ids among the sources bring no error, unlike an invalid target id, which is refused
  // below.
  EXPECT_EQ(merge({"Bad", "ab", std::string(65, 'a')}, "tag-t"), 0);
  EXPECT_EQ(merge({}, "tag-t"), 0);
  EXPECT_EQ(read_bytes(record_file("tags", "tag-t")), before);

  EXPECT_EQ(merge_tags(session(), {"tag-t"}, "NO").error(), "invalid id: NO");
  // The target is checked even when there is nothing to merge. The rest of the message holds the
  // file path and the reason, so only its start is compared.
  auto missing = merge_tags(session(), {}, "tag-none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("tag tag-none not found: reading ")) << missing.error();

  // A target that is no object stops the merge before any note is read or written.
  testing::write_bytes(record_file("tags", "tag-z"), "[1]");
  const std::string note_before = read_bytes(note_file("nt1"));
  EXPECT_EQ(merge_tags(session(), {"tag-t"}, "tag-z").error(), "tag tag-z is not an object");
  EXPECT_EQ(read_bytes(note_file("nt1")), note_before);
  EXPECT_TRUE(exists(record_file("tags", "tag-t")));
}

TEST_F(OrganizeTagMerge, AMergedIdWithoutARecordIsMergedAllTheSame) {
  tag("tag-t", {{"name", "t"}});
  note("nt1", {"tag-gone", "tag-t"});
  note("nt2", {"tag-gone"});
  index();
  // Notes can carry a tag whose record is gone. The merge still replaces the id in both notes;
  // with no record there is no name to take over, so the synonyms end up as an empty array.
  EXPECT_EQ(merge({"tag-gone"}, "tag-t"), 2);
  EXPECT_EQ(note_json("nt1")["tags"], (Json{"tag-t"}));
  EXPECT_EQ(note_json("nt2")["tags"], (Json{"tag-t"}));
  EXPECT_EQ(record("tags", "tag-t")["synonyms"], Json::array());
}

TEST_F(OrganizeTagMerge, RedirectTable) {
  auto empty = tag_redirect_map(session());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  // The rows are put in by SQL so that reading the table is tested apart from whatever fills it.
  exec_ok(f.db(), "INSERT INTO tag_redirects(from_id,into_id) VALUES('tag-a','tag-b'),('tag-c','tag-b')");
  auto rows = tag_redirect_map(session());
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::map<std::string, std::string>{{"tag-a", "tag-b"}, {"tag-c", "tag-b"}}));
  // Any mirror empties the table again.
  tag("tag-t", {{"name", "t"}});
  ASSERT_TRUE(merge_tags(session(), {"tag-a"}, "tag-t"));
  EXPECT_TRUE(tag_redirect_map(session())->empty());
}

}  // namespace
}  // namespace orvik
