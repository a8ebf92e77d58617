/*
 * Exercises tag lookup, saving, creation and the settling of deferred merges and deletes against a
 * real vault and its index. Tests put tag files on disk with tag() or write_bytes, and call
 * mirror() when the index should know them first. Lookups then have to reconcile the two, since
 * files can be ahead of the index or gone from it. The last test works on plain JSON records and
 * needs no vault.
 */
#include "vault/tags.hpp"

#include <gtest/gtest.h>

#include "index/index_fixture.hpp"
#include "index/meta_mirror.hpp"
#include "support/vault_session.hpp"
#include "vault/meta_records.hpp"

namespace orvik {
namespace {

using orvik::testing::read_bytes;
using orvik::testing::texts_of;
using orvik::testing::write_bytes;

class VaultTags : public ::testing::Test {
 protected:
  // Writes the file but does not mirror it, so the index stays behind until mirror() runs or a
  // lookup catches up. The id is overwritten to match the file name; a test that needs them to
  // differ has to write the record itself.
  void tag(const std::string& id, Json record) {
    record["id"] = id;
    f.write_record("tags", id, record);
  }
  void mirror() { ASSERT_TRUE(request_meta_mirror(*f.session)); }
  // Keeps a failed lookup apart from an absent tag: an error fails the test here, while an empty
  // result comes back as nullopt for the caller to compare.
  std::optional<std::string> id_by_name(const std::string& name) {
    auto r = tag_id_by_name(*f.session, name);
    EXPECT_TRUE(r) << r.error();
    if (!r || !*r) return std::nullopt;
    return (**r)["id"].get<std::string>();
  }
  Path file(const std::string& id) { return f.vault() / ("tags/" + id + ".json"); }

  orvik::testing::VaultFixture f;
};

TEST_F(VaultTags, LookupPrefersRootTagsThenTheSmallerId) {
  tag("tag-b", {{"name", "Dup"}});
  tag("tag-c", {{"name", "dup"}, {"parent", "tag-b"}});
  tag("tag-d", {{"name", " DUP "}});
  tag("tag-e", {{"name", "dup"}, {"deletedAt", 5}});
  tag("tag-f", {{"name", "dup"}, {"deleted", true}});
  // A null deletedAt and a false deleted leave the tag live, unlike the values in tag-e and tag-f.
  tag("tag-g", {{"name", "dup"}, {"deletedAt", nullptr}, {"deleted", false}});
  mirror();
  auto found = tag_lookups(*f.session, "dup");
  ASSERT_TRUE(found) << found.error();
  // The index matches six rows, deleted tags included, because names are compared trimmed and
  // without case. Of the live ones, tag-b, tag-d and tag-g are roots and tag-c has a parent; tag-b
  // is the smallest root id.
  EXPECT_EQ(found->index_rows, 6u);
  EXPECT_EQ((*found->record)["id"], "tag-b");
  EXPECT_EQ(id_by_name("  DUP"), "tag-b");

  // The root files go without a mirror, so their rows may still be in the index. The lookup has to
  // notice the missing files and fall through to the child tag-c.
  std::filesystem::remove(file("tag-b"));
  std::filesystem::remove(file("tag-d"));
  std::filesystem::remove(file("tag-g"));
  EXPECT_EQ(id_by_name("dup"), "tag-c");
  EXPECT_EQ(id_by_name("   "), std::nullopt);
}

TEST_F(VaultTags, FilesAheadOfTheIndex) {
  // Only at the named id, not yet mirrored, with a byte-order mark.
  const std::string named = named_record_id(RecordKind::Tags, "fresh");
  write_bytes(file(named), "\xEF\xBB\xBF" + Json{{"id", named}, {"name", "Fresh"}}.dump());
  EXPECT_EQ(id_by_name("FRESH"), named);

  // The index names a tag whose file was renamed meanwhile: a mirror brings it up to date.
  tag("tag-1", {{"name", "moved"}});
  mirror();
  std::filesystem::remove(file("tag-1"));
  tag("tag-2", {{"name", "moved"}});
  // tag-2 is not at the id derived from its name, so only a mirror during the lookup can find it.
  // The query below confirms that the stale tag-1 row went too.
  EXPECT_EQ(id_by_name("moved"), "tag-2");
  EXPECT_EQ(texts_of(f.db(), "SELECT id FROM tags WHERE name='moved'"), std::vector<std::string>{"tag-2"});

  // An unreadable file at the named id is an error, not an absent tag; otherwise a caller could
  // take the name as free.
  write_bytes(file(named_record_id(RecordKind::Tags, "broken")), "{");
  auto r = tag_id_by_name(*f.session, "broken");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("reading " + file(named_record_id(RecordKind::Tags, "broken")).string() + ": "))
      << r.error();
}

TEST_F(VaultTags, SaveAndCreate) {
  auto saved = save_tag_record(*f.session, Json{{"name", "Work"}});
  ASSERT_TRUE(saved) << saved.error();
  // A record without an id gets the one derived from its lower-case name, so Work and work share a
  // file. Missing parent and synonyms are filled in.
  EXPECT_EQ((*saved)["id"], named_record_id(RecordKind::Tags, "work"));
  EXPECT_TRUE((*saved)["parent"].is_null());
  EXPECT_EQ((*saved)["synonyms"], Json::array());
  EXPECT_EQ(texts_of(f.db(), "SELECT name FROM tags"), std::vector<std::string>{"Work"});

  // Same name again: the stored tag, nothing written.
  const auto bytes = read_bytes(file((*saved)["id"]));
  EXPECT_EQ(create_tag(*f.session, Json{{"name", " work "}}).value(), *saved);
  EXPECT_EQ(read_bytes(file((*saved)["id"])), bytes);

  // Under the same parent a name is taken; under another parent it is free.
  ASSERT_TRUE(create_tag(*f.session, Json{{"id", "child-1"}, {"name", "Leaf"}, {"parent", "p1"}}));
  // The ids differ, so it is the pair of name and parent that collides, with case ignored.
  EXPECT_EQ(create_tag(*f.session, Json{{"id", "child-2"}, {"name", "leaf"}, {"parent", "p1"}}).error(),
            "a tag with this name already exists");
  EXPECT_TRUE(create_tag(*f.session, Json{{"id", "child-3"}, {"name", "leaf"}, {"parent", "p2"}}));
  EXPECT_EQ(save_tag_record(*f.session, Json(3)).error(), "tag must be an object");

  // A deleted tag at the named id is still the stored record for a save.
  const std::string gone = named_record_id(RecordKind::Tags, "gone");
  tag(gone, {{"name", "gone"}, {"deleted", true}});
  // The incoming record says nothing of deleted, yet the result has it: the save builds on the
  // stored record and does not revive the tag. Lookup by name still skips it.
  EXPECT_EQ(save_tag_record(*f.session, Json{{"name", "Gone"}}).value()["deleted"], true);
  EXPECT_EQ(id_by_name("gone"), std::nullopt);
}

TEST_F(VaultTags, MergedTagStandsForItsTarget) {
  const std::string old_id = named_record_id(RecordKind::Tags, "old");
  tag(old_id, {{"name", "old"}, {"mergedInto", "tag-mid"}});
  tag("tag-mid", {{"name", "mid"}, {"mergedInto", "tag-new"}});
  tag("tag-new", {{"name", "new"}});
  mirror();
  const auto bytes = read_bytes(file(old_id));
  // The chain old, tag-mid, tag-new is followed to its end. Saving under the old name then answers
  // with the target and leaves the merged record's bytes alone.
  EXPECT_EQ(id_by_name("old"), "tag-new");
  auto again = save_tag_record(*f.session, Json{{"name", "OLD"}});
  EXPECT_EQ(again.value()["id"], "tag-new");
  EXPECT_EQ(read_bytes(file(old_id)), bytes);
}

TEST_F(VaultTags, DeferredChangesWithoutALiveTargetAreCancelled) {
  struct Case {
    std::string name;
    Json keys;
  } cases[] = {
      {"missing", {{"mergedInto", "tag-none"}}},
      {"cycle", {{"mergedInto", "tag-loop"}}},
      {"pending", {{"deletePending", true}, {"mergedInto", "tag-live"}}},
      {"empty", {{"mergedInto", ""}}},
  };
  // Closes a loop: cycle points to tag-loop, which points back to cycle, so following merges must
  // stop without finding a live tag.
  tag("tag-loop", {{"name", "loop"}, {"mergedInto", named_record_id(RecordKind::Tags, "cycle")}});
  tag("tag-live", {{"name", "live"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = named_record_id(RecordKind::Tags, c.name);
    Json record = c.keys;
    record["name"] = c.name;
    record["parent"] = nullptr;
    // An old timestamp makes the rewrite visible: cancelling has to move updated past 1 as well as
    // drop both deferred keys. In the pending case that holds although the merge target is live.
    record["updated"] = 1;
    tag(id, record);
    mirror();
    EXPECT_EQ(id_by_name(c.name), id);
    Json stored = read_json_file(file(id)).value();
    EXPECT_FALSE(stored.contains("mergedInto"));
    EXPECT_FALSE(stored.contains("deletePending"));
    EXPECT_GT(stored["updated"].get<int64_t>(), 1);
    EXPECT_EQ(stored["name"], c.name);
  }
}

TEST_F(VaultTags, IdsFromFileContentsNeverLeaveTheTagsFolder) {
  // A record claiming the id "../../x" and a merged tag pointing there; a file lies where that
  // path would lead.
  write_bytes(f.dir / "x.json", Json{{"id", "../../x"}, {"name", "evil"}}.dump());
  tag("tag-evil", {{"name", "evil"}});
  // Overwrites the file just written, because tag() would have replaced the false id with the
  // file's own name.
  f.write_record("tags", "tag-evil", {{"id", "../../x"}, {"name", "evil"}});
  const std::string merged = named_record_id(RecordKind::Tags, "merged");
  tag(merged, {{"name", "merged"}, {"mergedInto", "../../x"}});
  mirror();
  // The index takes the id from the record's contents, so the false id does get into it. The
  // lookups below must check it before they build a path from it.
  EXPECT_EQ(texts_of(f.db(), "SELECT id FROM tags WHERE name='evil'"), std::vector<std::string>{"../../x"});

  EXPECT_EQ(id_by_name("evil"), std::nullopt);
  EXPECT_EQ(id_by_name("merged"), merged);  // no live target inside tags/: revived
  EXPECT_FALSE(read_json_file(file(merged)).value().contains("mergedInto"));

  // Cancelling means writing the tag back, which needs a valid id. With deletePending false
  // nothing is deferred, and the record comes back unchanged.
  auto bad = resolve_deferred_tag(*f.session, Json{{"id", "../y"}, {"deletePending", true}});
  EXPECT_EQ(bad.error(), "tag ../y: the deferred delete or merge cannot be cancelled: invalid id: ../y");
  EXPECT_EQ(resolve_deferred_tag(*f.session, Json{{"deletePending", true}}).error(), "tag without id");
  EXPECT_EQ(resolve_deferred_tag(*f.session, Json{{"id", "t"}, {"deletePending", false}}).value(),
            (Json{{"id", "t"}, {"deletePending", false}}));
}

TEST(VaultTagSynonyms, FirstRecordWithTheSynonymWins) {
  std::vector<Json> records = {
      Json("junk"),
      Json{{"id", 5}, {"synonyms", {"car"}}},
      Json{{"id", "tag-1"}, {"synonyms", "car"}},
      Json{{"id", "tag-2"}, {"synonyms", {"bike", " CAR "}}},
      Json{{"id", "tag-3"}, {"synonyms", {"car"}}},
  };
  // The first three records are skipped without an error: one is no object, one has a numeric id,
  // one has synonyms that are no array. In tag-2, " CAR " matches after trimming and case folding,
  // and it comes before tag-3.
  EXPECT_EQ(tag_id_by_synonym(records, "car"), "tag-2");
  EXPECT_EQ(tag_id_by_synonym(records, "bus"), std::nullopt);
}

}  // namespace
}  // namespace orvik
