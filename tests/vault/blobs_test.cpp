/*
 * Checks the attachment store, where a file is named by the hash of its bytes, and the helpers
 * that collect attachment names from notes and keep pending bytes in memory. A put takes a hold on
 * its name, and removal is refused while a hold lasts, which covers the time between storing an
 * attachment and writing the note that refers to it. A hold ends when a note newly naming the
 * attachment is written, or when its lifetime runs out on the clock. The sweep shows which puts
 * and removals really changed a file.
 */
#include "vault/blobs.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.hpp"
#include "util/digest.hpp"
#include "vault/journal.hpp"
#include "vault/paths.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A vault with its own blob store on a clock the test moves, and a sweep that sees what is
// reported under the vault.
struct BlobFixture : ::testing::Test {
  // The order of declaration matters: the store goes on reading the clock it is given, and the
  // sweep needs the folder's path, so each must come after what it uses.
  TempDir dir;
  ManualClock clock{1'000'000};
  BlobStore store{clock};
  uint64_t sweep = begin_folder_sweep(dir.path());
  ~BlobFixture() override { end_folder_sweep(sweep); }

  fs::path blob_path(const std::string& name) { return blob_file_path(dir.path(), name).value(); }
  // Builds just enough of a note for the store to find its attachments; an empty list gives a note
  // that names none.
  Json note_with(std::initializer_list<std::string> shas) {
    Json resources = Json::array();
    for (const auto& s : shas) resources.push_back(Json{{"sha256", s}});
    return Json{{"id", "abc"}, {"resources", resources}};
  }
};

TEST_F(BlobFixture, SameBytesStoredOnceAndTornFileRewritten) {
  auto first = store.put_blob(dir.path(), "hello");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->name, sha256_hex("hello"));
  EXPECT_EQ(first->size, 5u);
  auto path = blob_path(first->name);
  EXPECT_EQ(testing::read_bytes(path), "hello");

  auto second = store.put_blob(dir.path(), "hello");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, first->name);
  // Taking the writes also empties the list, so one entry here covers both puts, and the same
  // check further down sees just the rewrite.
  EXPECT_EQ(take_sweep_writes(sweep), std::vector<fs::path>{path});  // the second put wrote nothing

  // Three bytes in place of five: the file exists under the right name but with the wrong length,
  // so its mere presence must not be enough to skip the write.
  testing::write_bytes(path, "hel");
  ASSERT_TRUE(store.put_blob(dir.path(), "hello"));
  EXPECT_EQ(testing::read_bytes(path), "hello");
  EXPECT_EQ(take_sweep_writes(sweep), std::vector<fs::path>{path});
}

TEST_F(BlobFixture, FailedPutKeepsItsHoldAndNamesTheTarget) {
  auto name = sha256_hex("x");
  fs::create_directories(blob_path(name));  // a folder where the file must go
  auto r = store.put_blob(dir.path(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "writing " + blob_path(name).string() + ": Is a directory (os error 21)");
  // The hold is there although nothing was stored, so a failed put counts like a successful one
  // until it is released or expires.
  EXPECT_EQ(store.hold_count(dir.path(), name), 1u);
  EXPECT_TRUE(take_sweep_writes(sweep).empty());
}

TEST_F(BlobFixture, TwoPutsAndOneReferringWriteLeaveOneHold) {
  auto name = store.put_blob(dir.path(), "pic").value().name;
  ASSERT_TRUE(store.put_blob(dir.path(), "pic"));
  EXPECT_EQ(store.hold_count(dir.path(), name), 2u);

  Json old_note = note_with({});
  Json new_note = note_with({name});
  // The old note lacks the name and the new one has it, so exactly one of the two holds is given
  // up: 2 becomes 1, not 0.
  store.release_blob_holds(dir.path(), new_note, &old_note);
  EXPECT_EQ(store.hold_count(dir.path(), name), 1u);

  // A later write whose old note already named the attachment releases nothing.
  store.release_blob_holds(dir.path(), new_note, &new_note);
  EXPECT_EQ(store.hold_count(dir.path(), name), 1u);
  // Held is an ordinary result and not an error, so value() is fine here.
  EXPECT_EQ(store.remove_blob_unless_held(dir.path(), name).value(), BlobRemoval::Held);

  // A note written for the first time (no old note) releases the last one.
  store.release_blob_holds(dir.path(), new_note, nullptr);
  EXPECT_EQ(store.hold_count(dir.path(), name), 0u);
  EXPECT_EQ(store.remove_blob_unless_held(dir.path(), name).value(), BlobRemoval::Removed);
}

TEST_F(BlobFixture, HoldsAreKeptPerVault) {
  TempDir other;
  auto name = store.put_blob(dir.path(), "pic").value().name;
  // The same bytes have the same name in both vaults, so only the folder tells their holds apart.
  ASSERT_TRUE(store.put_blob(other.path(), "pic"));
  Json new_note = note_with({name});
  store.release_blob_holds(other.path(), new_note, nullptr);
  EXPECT_EQ(store.remove_blob_unless_held(other.path(), name).value(), BlobRemoval::Removed);
  EXPECT_EQ(store.remove_blob_unless_held(dir.path(), name).value(), BlobRemoval::Held);
}

TEST_F(BlobFixture, HoldExpiresAfterAnHourOfMonotonicTime) {
  auto name = store.put_blob(dir.path(), "pic").value().name;
  auto path = blob_path(name);
  // Discards the report of the put, so that the checks below see removals alone.
  take_sweep_writes(sweep);

  clock.advance(BlobStore::kHoldLifetimeMs - 1);
  EXPECT_EQ(store.remove_blob_unless_held(dir.path(), name).value(), BlobRemoval::Held);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(take_sweep_writes(sweep).empty());

  // This brings the age to exactly the lifetime, and the hold is over: it lasts while the age is
  // less than the lifetime, with the last millisecond tested above.
  clock.advance(1);
  EXPECT_EQ(store.remove_blob_unless_held(dir.path(), name).value(), BlobRemoval::Removed);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(take_sweep_writes(sweep), std::vector<fs::path>{path});

  // A file already gone is a normal answer too, and since nothing changed on disk nothing is
  // reported to the sweep.
  EXPECT_EQ(store.remove_blob_unless_held(dir.path(), name).value(), BlobRemoval::Absent);
  EXPECT_TRUE(take_sweep_writes(sweep).empty());
}

TEST_F(BlobFixture, RenewedHoldCountsFromItsLastRenewal) {
  auto name = store.put_blob(dir.path(), "pic").value().name;
  clock.advance(BlobStore::kHoldLifetimeMs - 10);
  ASSERT_TRUE(store.put_blob(dir.path(), "pic"));
  clock.advance(20);
  // The first put is now 10 ms past its lifetime and the second 20 ms old, yet both count: a new
  // put renews the holds already on that name instead of letting them lapse one by one.
  EXPECT_EQ(store.hold_count(dir.path(), name), 2u);
  EXPECT_EQ(store.remove_blob_unless_held(dir.path(), name).value(), BlobRemoval::Held);
}

TEST_F(BlobFixture, RemovalFailuresReportNothing) {
  EXPECT_EQ(store.remove_blob_unless_held(dir.path(), "ABC").error(), "invalid sha256: ABC");
  auto name = sha256_hex("gone");
  // The folder inside makes the target a folder that is not empty, so removal fails with a real
  // error instead of Absent.
  fs::create_directories(blob_path(name) / "inside");  // a folder where the file must be
  auto r = store.remove_blob_unless_held(dir.path(), name);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(take_sweep_writes(sweep).empty());
}

TEST_F(BlobFixture, ConcurrentRemovalNeverTakesAFileAPutJustFound) {
  // Files left from earlier runs, unheld: each put finds its file present and skips the write,
  // while a purge removes the same names. A put that returned must always leave its file behind.
  std::vector<std::string> contents;
  for (int i = 0; i < 200; ++i) {
    contents.push_back("attachment " + std::to_string(i));
    // Written past the store, so no hold exists and the purge is free to remove the file.
    testing::write_bytes(blob_path(sha256_hex(contents.back())), contents.back());
  }
  std::vector<std::string> lost;
  // Both threads go through the names in the same order, so that they often meet on the same one.
  // Held, Absent and Removed are all proper outcomes here, which is why the result is dropped.
  std::thread purge([&] {
    for (const auto& c : contents) (void)store.remove_blob_unless_held(dir.path(), sha256_hex(c));
  });
  for (const auto& c : contents) {
    auto put = store.put_blob(dir.path(), c);
    ASSERT_TRUE(put) << put.error();
    // No waiting is needed: once the put has returned, its hold keeps the purge off this name, so
    // the file must be there however the threads interleave.
    if (!fs::exists(blob_path(put->name))) lost.push_back(c);
  }
  purge.join();
  EXPECT_TRUE(lost.empty()) << lost.size() << " attachments deleted after their put returned";
}

TEST(BlobRefs, ResourcesThenDocumentEachOnce) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  Json note = {
      {"resources", Json::array({Json{{"sha256", a}}, Json{{"sha256", a}, {"missing", true}},
                                 Json{{"sha256", b}, {"missing", true}}, Json{{"sha256", std::string(63, 'd')}},
                                 Json{{"sha256", a}, {"missing", "yes"}}, Json("x")})},
      {"doc", Json{{"type", "doc"},
                   {"content", Json::array({Json{{"type", "image"}, {"attrs", Json{{"blob", c}}}},
                                            Json{{"type", "p"}, {"content", Json::array({Json{{"attrs", Json{{"blob", a}}}}})}},
                                            Json{{"attrs", Json{{"blob", "C"}}}}})}}},
  };
  // Only the first "a" survives from the resources: entries marked missing, the 63-character name
  // and the plain string are passed over. The document adds "c", repeats "a" and holds a malformed
  // "C".
  EXPECT_EQ(note_blob_refs(note), (std::vector<std::string>{a, c}));
  // This list is raw: repeats, missing entries and the malformed name all stay, in the order of
  // the resources.
  EXPECT_EQ(note_resource_shas(note), (std::vector<std::string>{a, a, b, std::string(63, 'd'), a}));
  EXPECT_TRUE(note_blob_refs(Json::array({note})).empty());
  EXPECT_TRUE(note_resource_shas(Json{{"resources", "x"}}).empty());

  // Order is depth first, each node before its children.
  Json nested = {{"doc", {{"attrs", {{"blob", b}}},
                          {"content", Json::array({Json{{"content", Json::array({Json{{"attrs", {{"blob", c}}}}})}},
                                                   Json{{"attrs", {{"blob", a}}}}})}}}};
  // The top node's own "b" comes first, then "c" from deep inside the first child, then "a" from
  // the second child; a walk level by level would put "a" before "c".
  EXPECT_EQ(note_blob_refs(nested), (std::vector<std::string>{b, c, a}));
}

TEST(PendingBlobs, KeptInMemoryUntilForgotten) {
  std::string name = put_pending_blob("secret bytes");
  EXPECT_EQ(name, sha256_hex("secret bytes"));
  EXPECT_EQ(put_pending_blob("secret bytes"), name);
  auto copy = get_pending_blob(name);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->view(), "secret bytes");
  EXPECT_TRUE(get_pending_blob(name));  // reading leaves the entry

  std::vector<std::string> names{name, std::string(64, '0')};
  forget_pending_blobs(names);
  // One call is enough after two puts of the same bytes: pending entries are not counted, unlike
  // the holds of the store.
  EXPECT_FALSE(get_pending_blob(name));
  EXPECT_EQ(copy->view(), "secret bytes");  // a copy taken earlier is the caller's own
}

}  // namespace
}  // namespace orvik
