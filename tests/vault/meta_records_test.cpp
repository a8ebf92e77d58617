/*
 * Checks how the vault's tag, notebook and search records get their ids, are listed, created and
 * saved. The first tests call the record functions on a bare temporary folder, while the notebook
 * tests go through a session whose saves reach both a JSON file and the database. Named ids join
 * the two halves: they are fixed as constants first, then computed again by the notebook tests to
 * predict, or to occupy, the file that a save would choose.
 */
#include "vault/meta_records.hpp"

#include <gtest/gtest.h>

#include "index/meta_mirror.hpp"
#include "index/index_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/vault_session.hpp"

namespace orvik {
namespace {

using orvik::testing::read_bytes;
using orvik::testing::texts_of;
using orvik::testing::VaultFixture;
using orvik::testing::write_bytes;

// Expected ids computed apart from this code (SHA-256 of "orvik/<kind>/<normalised name>", first
// 16 bytes, version and variant bits set) when the test was written.
TEST(VaultMetaRecords, NamedRecordIdVectors) {
  // The rows pin three rules: surrounding whitespace (U+00A0 too) and letter case do not change an
  // id, the kind is part of it, and the clip names of several languages fold together for
  // notebooks alone. So "Clipped", " DECUPAJE " and "КЛИПЫ" share one notebook id but have three
  // different ids as tags.
  struct Case {
    RecordKind kind;
    std::string name;
    std::string id;
  } cases[] = {
      {RecordKind::Tags, "work", "90c25abf-eb01-8162-8572-4afd30eb8b51"},
      {RecordKind::Tags, " \t WORK\u00a0\n", "90c25abf-eb01-8162-8572-4afd30eb8b51"},
      {RecordKind::Notebooks, "Clipped", "42a59fc7-449c-8a42-a297-5966754f9ff2"},
      {RecordKind::Notebooks, " DECUPAJE ", "42a59fc7-449c-8a42-a297-5966754f9ff2"},
      {RecordKind::Notebooks, "КЛИПЫ", "42a59fc7-449c-8a42-a297-5966754f9ff2"},
      {RecordKind::Notebooks, "clipped-default", "42a59fc7-449c-8a42-a297-5966754f9ff2"},
      {RecordKind::Tags, "Clipped", "3ad4b641-4e17-84a0-858d-56cfe86df789"},
      {RecordKind::Tags, "decupaje", "199987c0-e0bd-8cd0-abf9-8a3ec90ad34b"},
      {RecordKind::Tags, "Клипы", "50007862-77f5-8a1c-93f1-4c48e88b8646"},
      // U+0130 lower-cases to two characters; a final capital sigma to the final small sigma.
      {RecordKind::Notebooks, "\u0130stanbul", "6c5f1c59-d9ac-858e-a261-becfd638cc7d"},
      {RecordKind::Tags, "\u039f\u0394\u039f\u03a3", "1ab5718f-4a99-8618-9cfc-a4f17a844362"},
      {RecordKind::Searches, "Inbox", "af23467e-4fbc-86be-8239-1c8dc8e2816b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = named_record_id(c.kind, c.name);
    EXPECT_EQ(id, c.id);
    // In the 36-character text, index 14 opens the third group (8 + 1 + 4 + 1) and holds the
    // version. Index 19 opens the fourth and holds the variant, whose top bits 10 leave just 8, 9,
    // a or b.
    EXPECT_EQ(id[14], '8');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  }
  EXPECT_TRUE(is_clip_notebook_name("  Decupaje "));
  // This is the key that clip names fold to, not a clip name itself: it shares their id, yet the
  // check refuses it.
  EXPECT_FALSE(is_clip_notebook_name("clipped-default"));
  // A missing third argument becomes an empty second half of the key. The tag below is only
  // trimmed and lower-cased, and its "p1" passes through.
  EXPECT_EQ(canonical_name_key(RecordKind::Notebooks, "Клипы", std::nullopt),
            (std::pair<std::string, std::string>{"clipped-default", ""}));
  EXPECT_EQ(canonical_name_key(RecordKind::Tags, " Клипы ", "p1"), (std::pair<std::string, std::string>{"клипы", "p1"}));
}

TEST(VaultMetaRecords, OnlyRecordFileNamesAreListedAndCounted) {
  orvik::testing::TempDir vault;
  // One stem on each side of the length limit: 64 characters are accepted, 65 are not.
  const std::string stem64(64, 'a'), stem65(65, 'a');
  // Named, so that the pointer in the list below points into a string that outlives the loop.
  const std::string too_long = stem65 + ".json";
  // Each name breaks a rule for record files: stem too short, a capital, a dot in the stem, text
  // after .json, stem too long, another extension, a byte outside the id alphabet. The content is
  // good JSON, so a name wrongly let through would add an "x" to the ids below.
  for (const std::string name : {"ab.json", "Abc.json", "abc.sync-conflict-20240101.json", "abc.json.tmp-0123456789ab",
                                 too_long.c_str(), "abc.txt", "ab\xff.json"})
    write_bytes(vault / ("tags/" + name), R"({"id":"x"})");
  write_bytes(vault / "tags/abc-1.json", R"({"id":"abc-1"})");
  write_bytes(vault / ("tags/" + stem64 + ".json"), R"({"id":"long"})");
  write_bytes(vault / "tags/bad.json", "{not json");

  // Counting goes by file name and does not parse, so bad.json is included: abc-1, the
  // 64-character stem and bad make 3. Reading the same folder gives two records.
  EXPECT_EQ(count_meta_records(vault.path(), RecordKind::Tags), 3u);
  // A kind whose folder does not exist counts as empty.
  EXPECT_EQ(count_meta_records(vault.path(), RecordKind::Notebooks), 0u);
  // Must be in place before the read, whose complaint about bad.json it collects. One line in all
  // also shows that the refused names are passed over silently.
  orvik::testing::DiagCapture diag;
  auto records = read_meta_records(vault.path(), RecordKind::Tags);
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r["id"]);
  // Folder order is unspecified, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"abc-1", "long"}));
  ASSERT_EQ(diag.lines().size(), 1u);
  EXPECT_TRUE(diag.lines()[0].starts_with("[vault] parsing " + (vault / "tags/bad.json").string() + ": "))
      << diag.lines()[0];
}

TEST(VaultMetaRecords, CreateKeepsIntegerCreatedOnly) {
  orvik::testing::TempDir vault;
  auto first = create_meta_record(vault.path(), RecordKind::Searches, Json{{"id", "s-1"}, {"created", 5}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["created"], 5);
  // The caller gave no "updated"; the writer sets it from the clock in milliseconds, and the bound
  // lies in November 2023.
  EXPECT_GE((*first)["updated"].get<int64_t>(), 1700000000000);

  // None of these is an integer, not even 1.5, so the caller's value is dropped. Every round
  // rewrites s-1, so the 5 has to survive each rewrite to be found by the next.
  for (Json created : {Json(1.5), Json("7"), Json(nullptr)}) {
    auto again = create_meta_record(vault.path(), RecordKind::Searches, Json{{"id", "s-1"}, {"created", created}});
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["created"], 5) << created;  // taken from the stored file
  }
  // With neither an id nor a stored file, the id is generated and an unusable "created" falls back
  // to the time of "updated".
  auto fresh = create_meta_record(vault.path(), RecordKind::Searches, Json{{"name", "q"}, {"created", "x"}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)["id"].get<std::string>().size(), 36u);
  EXPECT_EQ((*fresh)["created"], (*fresh)["updated"]);
  // The returned record is exactly what was written, down to the bytes of its pretty-printed form.
  EXPECT_EQ(read_bytes(vault / ("searches/" + (*fresh)["id"].get<std::string>() + ".json")),
            render_pretty_json(*fresh).value());

  EXPECT_EQ(create_meta_record(vault.path(), RecordKind::Tags, Json::array()).error(), "expected an object");
  EXPECT_EQ(create_meta_record(vault.path(), RecordKind::Tags, Json{{"id", "../x"}}).error(), "invalid id: ../x");
}

// Gives every test its own vault and session. Tests that expect a refusal call
// save_notebook_record directly instead of save().
class VaultNotebookSave : public ::testing::Test {
 protected:
  // A refusal fails the test but still returns a null Json, so the empty result is not
  // dereferenced.
  Json save(Json record) {
    auto r = save_notebook_record(*f.session, std::move(record));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  VaultFixture f;
};

TEST_F(VaultNotebookSave, NamedIdAndStoredNotebookOfTheSameName) {
  const std::string named = named_record_id(RecordKind::Notebooks, "Travel");
  Json first = save({{"name", "Travel"}});
  EXPECT_EQ(first["id"], named);
  EXPECT_TRUE(first["stack"].is_null());
  EXPECT_EQ(texts_of(f.db(), "SELECT name FROM notebooks"), std::vector<std::string>{"Travel"});

  // The same name in other letter case answers the stored notebook and writes nothing.
  const auto before = read_bytes(f.vault() / ("notebooks/" + named + ".json"));
  // The stack asked for is ignored as well: the answer is the stored record with its null stack.
  Json again = save({{"name", " TRAVEL "}, {"stack", "other"}});
  EXPECT_EQ(again, first);
  EXPECT_EQ(read_bytes(f.vault() / ("notebooks/" + named + ".json")), before);

  // Clip names count as one name.
  Json clip = save({{"name", "Clipped"}});
  EXPECT_EQ(save({{"name", "Клипы"}}), clip);

  // Another name at the named id: written under a random id instead.
  const std::string squat = named_record_id(RecordKind::Notebooks, "Home");
  // Occupies the file that "Home" would get with a record of another name, which the save must not
  // replace.
  f.write_record("notebooks", squat, {{"id", squat}, {"name", "Something else"}});
  Json home = save({{"name", "Home"}});
  EXPECT_NE(home["id"], squat);
  // Version digit 4 marks a random id; a named one has 8 here.
  EXPECT_EQ(home["id"].get<std::string>()[14], '4');
}

TEST_F(VaultNotebookSave, NamesAreUniquePerStack) {
  save({{"name", "Work"}, {"stack", "A"}});
  // The named id is taken by the first one, so the next saves carry ids of their own.
  Json b = save({{"id", "nb-b"}, {"name", "work"}, {"stack", "B"}});
  // Equal names in stacks A and B do not clash, though letter case is ignored.
  EXPECT_EQ(b["stack"], "B");
  save({{"id", "nb-c"}, {"name", "Work"}});
  // An empty stack means the same as none, so " WORK" folds onto nb-c, which was saved without a
  // stack.
  auto clash = save_notebook_record(*f.session, Json{{"id", "nb-d"}, {"name", " WORK"}, {"stack", ""}});
  EXPECT_EQ(clash.error(), "a notebook with this name already exists");
  // Saving a notebook under its own id is no clash with itself.
  EXPECT_TRUE(save_notebook_record(*f.session, Json{{"id", "nb-c"}, {"name", "Work"}, {"stack", nullptr}}));
  EXPECT_EQ(save_notebook_record(*f.session, Json("x")).error(), "notebook must be an object");
}

TEST_F(VaultNotebookSave, LockKeysAreNeverTakenFromTheCaller) {
  Json stored_lock = {{"public", "stored"}};
  f.write_record("notebooks", "nb-1", {{"id", "nb-1"}, {"name", "Safe"}, {"lock", stored_lock}});
  // The caller tries to set five lock keys. Only "lock" exists in the stored record, so that one
  // keeps its stored value and the other four must vanish, while the new name is accepted.
  Json saved = save({{"id", "nb-1"},
                     {"name", "Safe 2"},
                     {"lock", {{"public", "evil"}}},
                     {"lockRetired", Json::array({1})},
                     {"locked", true},
                     {"lockKind", "x"},
                     {"lockOpen", false}});
  EXPECT_EQ(saved["lock"], stored_lock);
  EXPECT_FALSE(saved.contains("lockRetired"));
  for (const char* key : {"locked", "lockKind", "lockOpen"}) EXPECT_FALSE(saved.contains(key)) << key;
  // What the caller gets back equals the file, so the dropped keys are not on disk either.
  EXPECT_EQ(read_json_file(f.vault() / "notebooks/nb-1.json").value(), saved);
}

}  // namespace
}  // namespace orvik
