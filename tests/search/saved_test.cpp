// Saved searches: their listing order, their writes and removals, and the index's copy.
#include <gtest/gtest.h>

#include <set>

#include "search/saved.hpp"
#include "support/vault_session.hpp"
#include "vault/meta_records.hpp"
#include "vault/paths.hpp"

namespace orvik::testing {
namespace {

// Checks that saved searches come back in name order whatever state their files are in, and that
// saves and deletes reach both the record files and the index's searches table. The listing test
// writes record files straight into the vault folder and compares the names it gets back. The save
// test drives one record through create, replace and delete in an open session, reading the index
// rows after each change to see that they followed.
std::vector<std::string> names(const std::vector<Json>& records) {
  std::vector<std::string> out;
  // The name is dumped as JSON, so a string keeps its quotes and the number 5 becomes 5 without
  // them. The contains check must come first, as indexing a const record by an absent key is
  // undefined.
  for (const auto& r : records) out.push_back(r.contains("name") ? r["name"].dump() : "-");
  return out;
}

std::vector<std::string> mirrored(VaultSession& session) {
  auto lock = session.lock_reader_for_testing();
  auto stmt = session.reader_for_testing().prepare("SELECT id || '=' || name || '=' || query FROM searches ORDER BY id");
  EXPECT_TRUE(stmt);
  std::vector<std::string> out;
  while (stmt && stmt->step().value_or(false)) out.push_back(stmt->column_text(0).value_or(""));
  return out;
}

TEST(SavedSearches, ListInUnicaseOrderOfTheirNames) {
  VaultFixture fx;
  EXPECT_TRUE(list_saved_searches(fx.vault()).empty());  // no folder yet
  fx.write_record("searches", "s-beta", {{"id", "s-beta"}, {"name", "beta"}, {"query", "b"}});
  fx.write_record("searches", "s-alpha-1", {{"id", "s-alpha-1"}, {"name", "Alpha"}, {"query", "a"}});
  fx.write_record("searches", "s-alpha-2", {{"id", "s-alpha-2"}, {"name", "alpha"}, {"query", "a"}});
  fx.write_record("searches", "s-yo", {{"id", "s-yo"}, {"name", "Ёж"}, {"query", "y"}});
  fx.write_record("searches", "s-none", {{"id", "s-none"}, {"query", "n"}});
  fx.write_record("searches", "s-num", {{"id", "s-num"}, {"name", 5}});
  // Neither of these files may be listed: the first does not parse, and the second parses but has
  // upper-case letters in its file name. That leaves six of the eight files.
  write_bytes(fx.vault() / "searches" / "s-broken.json", "{nope");
  write_bytes(fx.vault() / "searches" / "S-UPPER.json", R"({"name": "upper"})");

  auto listed = list_saved_searches(fx.vault());
  // Equal names keep the order in which the folder was read.
  std::vector<std::string> alphas;
  // The is_string test guards the get, which would throw for the record named 5. Cutting off the
  // first byte matches both Alpha and alpha.
  for (const auto& r : read_meta_records(fx.vault(), RecordKind::Searches))
    if (r.value("name", Json()).is_string() && r["name"].get<std::string>().substr(1) == "lpha")
      alphas.push_back(r["name"].dump());
  ASSERT_EQ(alphas.size(), 2u);
  ASSERT_EQ(listed.size(), 6u);
  std::vector<std::string> got = names(listed);
  // The record without a name and the one named 5 sort before the text names. They are compared as
  // a set, so their order between themselves is left open.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.begin() + 2), (std::set<std::string>{"-", "5"}));
  EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()),
            (std::vector<std::string>{alphas[0], alphas[1], "\"beta\"", "\"Ёж\""}));
  EXPECT_EQ(listed[4], (Json{{"id", "s-beta"}, {"name", "beta"}, {"query", "b"}}));  // as stored
}

TEST(SavedSearches, SaveReplacesKeepsCreatedAndMirrors) {
  VaultFixture fx;
  VaultSession& session = *fx.session;
  auto first = save_search(session, {{"name", "Work"}, {"query", "notebook:work"}, {"extra", {1, 2}}});
  ASSERT_TRUE(first) << first.error();
  const std::string id = (*first)["id"].get<std::string>();
  EXPECT_TRUE(is_record_id(id));
  EXPECT_EQ((*first)["extra"], Json::array({1, 2}));
  EXPECT_EQ(mirrored(session), std::vector<std::string>{id + "=Work=notebook:work"});

  // A save with a known id replaces the whole record, so extra disappears because this input lacks
  // it, while created is carried over from the stored one.
  auto again = save_search(session, {{"id", id}, {"name", "Work 2"}, {"query", "tag:x"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["created"], (*first)["created"]);
  EXPECT_GE((*again)["updated"].get<int64_t>(), (*first)["updated"].get<int64_t>());
  EXPECT_FALSE(again->contains("extra"));
  EXPECT_EQ(mirrored(session), std::vector<std::string>{id + "=Work 2=tag:x"});

  for (const Json& bad : {Json("text"), Json(nullptr), Json::array()}) {
    auto refused = save_search(session, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "expected an object");
  }
  auto bad_id = save_search(session, {{"id", "../x"}, {"name", "n"}});
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(), "invalid id: ../x");

  ASSERT_TRUE(delete_saved_search(session, id));
  EXPECT_TRUE(mirrored(session).empty());
  EXPECT_TRUE(delete_saved_search(session, id));  // already gone
  for (const char* id_text : {"AB-cd", "ab", "../searches"}) {
    auto refused = delete_saved_search(session, id_text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("invalid id: ") + id_text);
  }
  // A folder that is not empty stands where the record file would be, so removing it fails, and
  // that failure must be reported, unlike the absent file above.
  std::filesystem::create_directories(fx.vault() / "searches" / "dir-search.json" / "inside");
  auto undeletable = delete_saved_search(session, "dir-search");
  ASSERT_FALSE(undeletable);
  EXPECT_TRUE(undeletable.error().starts_with("deleting ")) << undeletable.error();
}

}  // namespace
}  // namespace orvik::testing
