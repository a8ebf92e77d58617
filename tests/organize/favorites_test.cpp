/*
 * Exercises adding, listing, reordering and removing favorites in a test vault, checking both the
 * returned values and the record files on disk. Adding goes through the library, while the reorder
 * test writes its records directly to control their order values and timestamps. Titles come from
 * the notebooks and notes a favorite points at, so those are written and indexed before the
 * listing is compared.
 */
#include "organize/favorites.hpp"

#include <gtest/gtest.h>

#include "organize/organize_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vault/meta_records.hpp"

namespace orvik {
namespace {

using testing::read_bytes;
using testing::write_bytes;

class OrganizeFavorites : public testing::OrganizeTest {
 protected:
  // Entries are compared as serialized text, which also pins key order and number format, such as
  // 0.0 rather than 0.
  std::vector<std::string> listing() {
    auto entries = list_favorites(session());
    EXPECT_TRUE(entries) << entries.error();
    std::vector<std::string> out;
    if (entries)
      for (const auto& e : *entries) out.push_back(favorite_list_entry_json(e).dump());
    return out;
  }
  Json add(const std::string& kind, const std::string& ref) {
    auto r = add_favorite(session(), kind, ref);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  // The order is passed as Json so that a test can store an integer or a floating value. The fixed
  // "updated" of 2 reveals whether a later operation rewrote the record.
  void favorite(const std::string& id, Json order) {
    f.write_record("favorites", id,
                   Json{{"id", id}, {"kind", "tag"}, {"ref", "tag-" + id}, {"order", order}, {"created", 1},
                        {"updated", 2}});
  }
};

TEST_F(OrganizeFavorites, AddingListsAfterEveryOtherWithTheTargetsName) {
  EXPECT_TRUE(listing().empty());
  notebook("nb-work", {{"name", "Work"}});
  note("nt1", Json::array(), {{"title", nullptr}});
  note("nt2", Json::array(), {{"deletedAt", 10}});
  index();

  Json first = add("notebook", "nb-work");
  EXPECT_EQ(first["order"], 0.0);
  // A numeric comparison treats 0 and 0.0 as equal, so the file's text is searched for the
  // floating form.
  EXPECT_NE(read_bytes(record_file("favorites", first["id"].get<std::string>())).find("\"order\": 0.0"),
            std::string::npos);
  // Adding the same kind and ref again returns the existing record and creates no second one.
  Json again = add("notebook", "nb-work");
  EXPECT_EQ(again, first);
  EXPECT_EQ(count_meta_records(vault(), RecordKind::Favorites), 1u);

  EXPECT_EQ(add("note", "nt1")["order"], 1.0);
  EXPECT_EQ(add("note", "nt2")["order"], 2.0);
  // A target that does not exist is still accepted; the listing then gives it a null title and a
  // missing flag.
  Json missing = add("tag", "tag-none");
  EXPECT_EQ(missing["order"], 3.0);
  const std::string ids[] = {first["id"], "", "", missing["id"]};
  std::vector<std::string> rows = listing();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], R"({"id":")" + ids[0] + R"(","kind":"notebook","ref":"nb-work","order":0.0,"title":"Work"})");
  // A null title is listed as an empty string. The pattern runs to the closing brace, so it also
  // rules out a missing flag, here and for the deleted note nt2 below.
  EXPECT_NE(rows[1].find(R"("ref":"nt1","order":1.0,"title":""})"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find(R"("ref":"nt2","order":2.0,"title":"Note nt2"})"), std::string::npos) << rows[2];
  EXPECT_EQ(rows[3], R"({"id":")" + ids[3] + R"(","kind":"tag","ref":"tag-none","order":3.0,"title":null,"missing":true})");
}

TEST_F(OrganizeFavorites, RefusalsWriteNothing) {
  write_bytes(vault() / "secure" / "nb-secure" / "notebook.json", "{}");
  struct Case {
    std::string kind, ref, error;
  };
  // Kinds are case-sensitive. The ids fail for being too short, too long and containing a capital;
  // the last one is well formed and is refused for its encrypted notebook.
  const Case cases[] = {
      {"Notebook", "nb-work", "favorite_add: unknown kind Notebook"},
      {"", "nb-work", "favorite_add: unknown kind "},
      {"tag", "ab", "favorite_add: invalid id ab"},
      {"tag", std::string(65, 'a'), "favorite_add: invalid id " + std::string(65, 'a')},
      {"tag", "Tag-1", "favorite_add: invalid id Tag-1"},
      {"notebook", "nb-secure", "favorites are not available in encrypted notebooks"},
  };
  for (const auto& c : cases) {
    auto r = add_favorite(session(), c.kind, c.ref);
    ASSERT_FALSE(r) << c.kind << " " << c.ref;
    EXPECT_EQ(r.error(), c.error);
  }
  // Tags and saved searches are not checked against encrypted notebooks.
  add("tag", "nb-secure");
  // The single record is the tag just added, so the six refusals left none behind.
  EXPECT_EQ(count_meta_records(vault(), RecordKind::Favorites), 1u);
}

TEST_F(OrganizeFavorites, ReorderRewritesOnlyWhatMoved) {
  favorite("fav-a", 0);
  favorite("fav-b", 1);
  favorite("fav-c", 2);
  // The unknown id takes no position and the repeated fav-b counts once. Unlisted favorites
  // follow, giving fav-b 0, fav-a 1 and fav-c 2.
  ASSERT_TRUE(reorder_favorites(session(), {"fav-b", "fav-none", "fav-a", "fav-b"}));
  EXPECT_EQ(record("favorites", "fav-b")["order"], 0);
  EXPECT_TRUE(record("favorites", "fav-b")["order"].is_number_integer());
  EXPECT_EQ(record("favorites", "fav-a")["order"], 1);
  EXPECT_EQ(record("favorites", "fav-c")["updated"], 2);  // already 2: not written
  EXPECT_EQ(record("favorites", "fav-c")["created"], 1);
  std::vector<std::string> rows = listing();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows[0].find("fav-b"), std::string::npos);
  EXPECT_NE(rows[1].find("fav-a"), std::string::npos);

  // An empty list renumbers everything in the former order; negative zero sorts first.
  favorite("fav-a", 7.5);
  favorite("fav-b", 0.0);
  // A plain numeric comparison would tie -0.0 with 0.0, so fav-c coming out ahead of fav-b shows
  // that the sign counts.
  favorite("fav-c", -0.0);
  // A record that is not an object gets no number and must stay byte for byte as it was.
  write_bytes(record_file("favorites", "fav-x"), "[]");
  ASSERT_TRUE(reorder_favorites(session(), {}));
  EXPECT_EQ(record("favorites", "fav-c")["order"], 0);
  EXPECT_EQ(record("favorites", "fav-b")["order"], 1);
  EXPECT_EQ(record("favorites", "fav-a")["order"], 2);
  EXPECT_EQ(read_bytes(record_file("favorites", "fav-x")), "[]");
}

TEST_F(OrganizeFavorites, Removal) {
  Json fav = add("tag", "tag-one");
  ASSERT_TRUE(remove_favorite(session(), fav["id"].get<std::string>()));
  EXPECT_TRUE(listing().empty());
  // Removing a well-formed id that has no record succeeds, whereas a malformed id is an error.
  EXPECT_TRUE(remove_favorite(session(), "fav-none"));
  EXPECT_EQ(remove_favorite(session(), "Fav").error(), "invalid id: Fav");
}

}  // namespace
}  // namespace orvik
