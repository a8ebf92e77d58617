// Committing imported notes: the record checks and the writes into a real vault with its index.
#include <gtest/gtest.h>

#include <sodium.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "enex/commit.hpp"
#include "support/cmd_runner.hpp"
#include "support/vault_session.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

using testing::VaultFixture;

// Written in lower case and with hyphens, a form the commit keeps as the note's own id. Tests that
// need a second note use an id starting 7c9e6679 beside it, so the two do not collide.
constexpr const char* kCommitUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A record holding `arrays` arrays inside each other under "deep", the innermost one holding 7:
// its deepest value lies at depth `arrays` + 1.
Json record_with_nested_arrays(size_t arrays, const std::string& title = "Apple pie") {
  // This array already counts as the first, so the loop below starts at 1: for 99 arrays it wraps
  // 98 times. Asking for 0 arrays gives the same record as asking for 1.
  Json inner = Json::array({7});
  // The inner value is moved into each new array. A copy would duplicate the whole chain at every
  // step, which the 200000-array case below could not afford.
  for (size_t i = 1; i < arrays; ++i) inner = Json::array({std::move(inner)});
  return Json{{"title", title}, {"deep", std::move(inner)}};
}

// Leaves out id, format, v and deletedAt, so a test adds only the members it examines and the
// commit has to supply the rest.
Json plain_record(const std::string& title, const std::string& word) {
  return Json{{"title", title}, {"notebook", nullptr}, {"tags", Json::array()},
              {"doc", testing::paragraph_doc(word)}, {"resources", Json::array()}};
}

// True only when the index holds exactly one row for the id; a failed step or a missing row counts
// as not indexed. The lock is taken first and, as locals are destroyed in reverse order, released
// only after the statement is gone.
bool indexed(VaultFixture& f, const std::string& id) {
  auto lock = f.session->lock_reader_for_testing();
  auto stmt = f.session->reader_for_testing().prepare("SELECT count(*) FROM notes WHERE id = ?");
  stmt->bind_text(1, id);
  auto row = stmt->step();
  return row && *row && stmt->column_int64(0) == 1;
}

// Goes by the vault's path and not by the session, so a test can check what was written separately
// from what indexed() finds.
size_t note_count(VaultFixture& f) { return vault_note_entries(f.vault()).size(); }

// A lock entry as the earlier version kept it on an encrypted notebook's record.
Json earlier_lock_entry() {
  // 32 bytes encode to 44 base64 characters, the last one padding, and the terminator makes 45,
  // which fits the 64-byte buffer. A longer key needs a larger buffer, because libsodium aborts
  // the program when the text does not fit.
  std::string key(32, 'k');
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return Json{{"public", b64}};
}

// A plain value has depth 0 and each object or array around it adds one, even when it is empty.
// Only the deepest branch counts, not the number of members.
TEST(EnexCommit, NestingDepthCountsTheRecordAndEveryContainerInside) {
  EXPECT_EQ(json_nesting_depth(Json("x"), 100), 0u);
  EXPECT_EQ(json_nesting_depth(Json::object(), 100), 1u);
  EXPECT_EQ(json_nesting_depth(Json{{"title", "x"}}, 100), 1u);
  // The outer object is 1, the object under "a" is 2 and the empty array under "b" is 3; the
  // number under "c" adds nothing.
  EXPECT_EQ(json_nesting_depth(Json{{"a", {{"b", Json::array()}}}, {"c", 1}}, 100), 3u);
  EXPECT_EQ(json_nesting_depth(record_with_nested_arrays(99), 1000), 100u);
  EXPECT_EQ(json_nesting_depth(record_with_nested_arrays(100), 1000), 101u);
  // Far deeper than any stack frame per level would survive; the count stops past the limit.
  EXPECT_EQ(json_nesting_depth(record_with_nested_arrays(200000), 100), 101u);
}

TEST(EnexCommit, OnlyLowerCaseUuidsAreNoteIds) {
  struct Case {
    const char* id;
    bool accepted;
  };
  // Both the hyphenated form and the bare 32 digits are accepted. Two of the refused texts have a
  // valid length, one with a hyphen moved to the end and one with a g among the digits, so
  // checking the length or counting hyphens would not be enough.
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"abc", false},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950E", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a16570867728950e-", false},
      {"0f8fad5bd9cb469fa16570867728950g", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_lower_case_uuid(c.id), c.accepted) << c.id;
}

// An id that is a text must be valid or the record is refused, while an id of another type, such
// as the number 5, is passed over and replaced by a fresh one.
TEST(EnexCommit, IdsAreTheRecordsOwnLowerCaseUuidsOrFreshOnes) {
  struct Case {
    Json id;  // null: no id member
    std::string error;  // empty: written under that id (or a fresh one)
  };
  const Case cases[] = {
      {nullptr, ""},
      {Json(5), ""},  // not a text: a fresh id
      {Json(kCommitUuid), ""},
      {Json("7c9e6679742540de944be07fc1f90ae7"), ""},
      {Json("abc"), "invalid note id: abc"},
      {Json("0F8FAD5B-D9CB-469F-A165-70867728950E"), "invalid note id: 0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {Json("{0f8fad5b-d9cb-469f-a165-70867728950e}"), "invalid note id: {0f8fad5b-d9cb-469f-a165-70867728950e}"},
      {Json("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"),
       "invalid note id: urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"},
  };
  for (const auto& c : cases) {
    // Each case gets a vault of its own, so the count of 0 after a refusal speaks for that record
    // alone.
    VaultFixture f;
    Json record = plain_record("Apple pie", "cinnamon");
    // A null in the table leaves the member out altogether; the record never carries an id that is
    // null.
    if (!c.id.is_null()) record["id"] = c.id;
    auto ids = commit_enex_notes(*f.session, {record});
    if (!c.error.empty()) {
      ASSERT_FALSE(ids) << c.id;
      EXPECT_EQ(ids.error(), c.error);
      EXPECT_EQ(note_count(f), 0u) << c.id;
      continue;
    }
    ASSERT_TRUE(ids) << c.id << ": " << ids.error();
    ASSERT_EQ(ids->size(), 1u);
    const std::string& id = ids->front();
    if (c.id.is_string()) {
      // The id comes back exactly as given, so the form without hyphens is not rewritten into the
      // hyphenated one.
      EXPECT_EQ(id, c.id.get<std::string>());
    } else {
      EXPECT_EQ(id.size(), 36u) << id;
      EXPECT_TRUE(is_lower_case_uuid(id)) << id;
    }
    auto stored = read_note_json(f.vault(), id);
    ASSERT_TRUE(stored) << stored.error();
    // The stored record carries the id even when the given one had none or had a number there.
    EXPECT_EQ((*stored)["id"], id);
    EXPECT_TRUE(indexed(f, id)) << id;
  }
  // Two fresh ids differ.
  VaultFixture f;
  auto two = commit_enex_notes(*f.session, {plain_record("One", "a"), plain_record("Two", "b")});
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_NE((*two)[0], (*two)[1]);
}

TEST(EnexCommit, TheFixedMembersAreSetAndEverythingElseIsWrittenAsGiven) {
  VaultFixture f;
  Json with_format = plain_record("Formatted", "x");
  with_format["format"] = "x";
  with_format["v"] = 7;
  with_format["evernote"] = {{"contentClass", "evernote.ink"}, {"importWarnings", Json::array({"w"})}};
  with_format["created"] = 1262304000000;
  Json trashed = plain_record("Trashed", "y");
  trashed["deletedAt"] = 5;
  Json bare = plain_record("Bare", "z");
  auto ids = commit_enex_notes(*f.session, {with_format, trashed, bare});
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 3u);

  // The expected record starts from the given one and changes only the four fixed members, so a
  // dropped or altered member such as "evernote" or "created" fails the comparison of the whole.
  Json expected = with_format;
  expected["id"] = (*ids)[0];
  expected["format"] = "t4vlen-note";
  expected["v"] = 1;
  expected["deletedAt"] = nullptr;
  EXPECT_EQ(read_note_json(f.vault(), (*ids)[0]).value(), expected);
  // A deletedAt that the record brings is kept; null is filled in only where the member is absent.
  EXPECT_EQ(read_note_json(f.vault(), (*ids)[1]).value()["deletedAt"], 5);
  const Json stored_bare = read_note_json(f.vault(), (*ids)[2]).value();
  // The presence check has to be fatal and come first: reading an absent member of a const Json
  // through the brackets is undefined.
  ASSERT_TRUE(stored_bare.contains("deletedAt"));
  EXPECT_TRUE(stored_bare["deletedAt"].is_null());
  EXPECT_EQ(stored_bare["format"], "t4vlen-note");
  EXPECT_EQ(stored_bare["v"], 1);
}

TEST(EnexCommit, DepthOneHundredIsWrittenAndDeeperKeepsTheWholeBatchOut) {
  VaultFixture f;
  // 99 arrays and the record around them make depth 100, the deepest that is still accepted; the
  // loop below uses 100 arrays for depth 101.
  auto at_limit = commit_enex_notes(*f.session, {record_with_nested_arrays(99)});
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->size(), 1u);

  // The error names the note by its title, and a title that is not a text leaves that place empty.
  for (const Json& title : {Json("Apple pie"), Json(3)}) {
    Json deep = record_with_nested_arrays(100);
    deep["title"] = title;
    // A valid record stands before the deep one. It must stay unwritten too, which shows that
    // depth is checked over the whole batch before the first write.
    auto refused = commit_enex_notes(*f.session, {plain_record("Before", "x"), deep});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), title.is_string() ? "note too deeply nested: Apple pie" : "note too deeply nested: ");
  }
  // The one note is the record at the limit, written before the loop.
  EXPECT_EQ(note_count(f), 1u);
}

TEST(EnexCommit, ABatchNamingAnEncryptedNotebookWritesNothing) {
  VaultFixture f;
  // An encrypted notebook of this version, and one the earlier version encrypted.
  testing::write_bytes(f.vault() / "secure" / "nb-secure" / "notebook.json", "{}");
  // The lock member on the record is what sets this notebook apart; nb-secure is known by its
  // folder under secure/ instead.
  f.write_record("notebooks", "nb-old", Json{{"id", "nb-old"}, {"name", "Old"}, {"lock", earlier_lock_entry()}});
  struct Case {
    const char* notebook;
    const char* error;
  };
  const Case cases[] = {
      {"nb-secure", "encrypted notebooks take notes only with Move to notebook"},
      {"nb-old", "notes cannot be moved into a notebook encrypted by an earlier version"},
  };
  for (const auto& c : cases) {
    Json third = plain_record("Third", "z");
    third["notebook"] = c.notebook;
    // The refused notebook is named by the last record only, so a check made while writing would
    // leave the first two notes behind.
    auto ids = commit_enex_notes(*f.session, {plain_record("One", "x"), plain_record("Two", "y"), third});
    ASSERT_FALSE(ids) << c.notebook;
    EXPECT_EQ(ids.error(), c.error);
    EXPECT_EQ(note_count(f), 0u) << c.notebook;
  }
}

// Unlike depth and notebooks, the type of a record and its id are checked only when its turn to be
// written comes. The call then returns an error although the earlier notes stay, and the error
// does not list their ids.
TEST(EnexCommit, ARecordFailingWhileWritingLeavesTheNotesBeforeItWrittenAndIndexed) {
  struct Case {
    const char* what;
    Json third;
    std::string error;
  };
  Json bad_id = plain_record("Bad", "z");
  bad_id["id"] = "abc";
  const Case cases[] = {
      {"a text", Json("x"), "note must be an object"},
      {"an invalid id", bad_id, "invalid note id: abc"},
  };
  for (const auto& c : cases) {
    // The first two ids are the same in both cases, so a shared vault would refuse them in the
    // second round as already existing.
    VaultFixture f;
    Json first = plain_record("First", "x");
    first["id"] = kCommitUuid;
    Json second = plain_record("Second", "y");
    second["id"] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    auto ids = commit_enex_notes(*f.session, {first, second, c.third});
    ASSERT_FALSE(ids) << c.what;
    EXPECT_EQ(ids.error(), c.error) << c.what;
    EXPECT_EQ(note_count(f), 2u) << c.what;
    EXPECT_TRUE(indexed(f, kCommitUuid)) << c.what;
    EXPECT_TRUE(indexed(f, "7c9e6679-7425-40de-944b-e07fc1f90ae7")) << c.what;
  }
}

TEST(EnexCommit, AnExistingNoteIsNeverReplaced) {
  VaultFixture f;
  Json record = plain_record("Apple pie", "cinnamon");
  record["id"] = kCommitUuid;
  ASSERT_TRUE(commit_enex_notes(*f.session, {record}));
  // The bytes of the file are kept, not the parsed record, so even a rewrite that only changed the
  // formatting would show at the end.
  const std::string before = testing::read_bytes(note_dir(f.vault(), kCommitUuid).value() / "note.json");

  Json again = plain_record("Another pie", "nutmeg");
  again["id"] = kCommitUuid;
  auto second = commit_enex_notes(*f.session, {again});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::string("note ") + kCommitUuid + " already exists");
  // One batch naming the id twice writes the first only.
  Json other = plain_record("Other", "x");
  other["id"] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  // The second copy meets the note the first has just written, so the check for an existing note
  // also covers ids repeated within a batch.
  auto twice = commit_enex_notes(*f.session, {other, other});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "note 7c9e6679-7425-40de-944b-e07fc1f90ae7 already exists");
  EXPECT_EQ(testing::read_bytes(note_dir(f.vault(), kCommitUuid).value() / "note.json"), before);
  // One note from the first commit and one from the batch that named its id twice.
  EXPECT_EQ(note_count(f), 2u);
}

TEST(EnexCommit, TwoCommitsNamingOneIdWriteItOnce) {
  VaultFixture f;
  // Each round, two threads released together commit records with one new id; their titles tell
  // which one the file holds.
  for (int round = 0; round < 40; ++round) {
    // 36 characters and the terminator. The fixed part takes 24 and the padded round number 12, so
    // round 7 ends in 000000000007.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", round);
    std::atomic<int> ready{0};
    std::vector<std::expected<std::vector<std::string>, std::string>> results(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        Json record = plain_record("writer " + std::to_string(t), "x");
        record["id"] = id;
        // The record is complete before the thread reports ready, so after the wait both threads
        // go straight into the commit and are likely to overlap there.
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        // Each thread writes only its own element of a vector sized beforehand, so the results
        // need no lock.
        results[t] = commit_enex_notes(*f.session, {record});
      });
    }
    // Both threads are joined before any check: the results are complete by then, and a failed
    // assertion cannot leave the round while a thread still uses its locals.
    for (auto& t : threads) t.join();
    const int written = static_cast<int>(results[0].has_value()) + static_cast<int>(results[1].has_value());
    ASSERT_EQ(written, 1) << "round " << round;
    // Exactly one commit succeeded, so if the first has no value the second won. The title on disk
    // must be the winner's, which rules out a loser that reports an error after overwriting the
    // file.
    const int winner = results[0] ? 0 : 1;
    EXPECT_EQ(results[1 - winner].error(), std::string("note ") + id + " already exists");
    EXPECT_EQ(read_note_json(f.vault(), id).value()["title"], "writer " + std::to_string(winner));
  }
}

TEST(EnexCommit, AnEmptyBatchWritesNothing) {
  VaultFixture f;
  // Having no records is a success with an empty list of ids, not an error.
  auto ids = commit_enex_notes(*f.session, {});
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_TRUE(ids->empty());
}

}  // namespace
}  // namespace orvik
