// The pull against the reference server: which journal entries are applied, what a failing file
// does to its page, journal restarts, the stop flag, reconciliation while the journal is read
// again, remote deletions, hostile journal entries, and the order of stuck retries.
#include "sync/pull.hpp"

#include <gtest/gtest.h>

#include <utility>

#include <fmt/format.h>

#include "crypto/sealed.hpp"
#include "sync/apply.hpp"
#include "sync/encryption.hpp"
#include "sync/db.hpp"
#include "sync/stuck.hpp"
#include "sync/sync_engine_support.hpp"
#include "sync/worker.hpp"
#include "util/diag.hpp"
#include "util/digest.hpp"
#include "vault/atomic_write.hpp"
#include "vault/journal.hpp"

namespace orvik {
namespace {

// The same arguments give the same bytes, so a test can build a note again to compare contents or
// to work out the digest that `known` should hold.
std::string note_bytes(const std::string& id, const std::string& title, int64_t updated) {
  return Json{{"id", id}, {"title", title}, {"updated", updated}}.dump();
}

// The queue of changed paths is reached without the engine, so it outlives a single test. It is
// drained after the engine starts and again at the end, so that a path queued by one test does not
// turn up in the next one.
class SyncPull : public ::testing::Test, public testing::EngineFixture {
 protected:
  void SetUp() override {
    start_engine();
    (void)take_changed_paths();
  }
  void TearDown() override { (void)take_changed_paths(); }

  // Takes the database lock itself, so call it outside a block that already holds `db_mutex`. An
  // absent key comes back as nullopt, which the tests tell apart from a stored "0".
  std::optional<std::string> kv(const std::string& key) {
    std::lock_guard lock(engine->db_mutex);
    return sync_kv_get(engine->db, key);
  }
  void set_kv(const std::string& key, const std::string& value) {
    std::lock_guard lock(engine->db_mutex);
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(sync_kv_set(engine->db, key, value));
  }
  // The `known` row of a local file as a sync would have written it.
  void mark_synced(const std::string& path) {
    const std::string bytes = read_bytes(vault_file(path));
    auto stamp = file_stamp(vault_file(path));
    ASSERT_TRUE(stamp);
    std::lock_guard lock(engine->db_mutex);
    // The row carries the real digest and the real stamp of the file, so the next pull takes the
    // file as unchanged since its last sync. A test that needs a mismatch alters the row
    // afterwards.
    ASSERT_TRUE(known_put(engine->db, path, sha256_hex(bytes), stamp->mtime, stamp->size, std::nullopt));
  }
  int64_t stuck_tries(const std::string& path) {
    std::lock_guard lock(engine->db_mutex);
    auto stmt = engine->db.prepare("SELECT tries FROM stuck WHERE path=?");
    stmt->bind_text(1, path);
    auto row = stmt->step();
    // A path without a row gives 0, so 0 tries means that the path is not stuck, and a first
    // failure reads as 1.
    return row && *row ? stmt->column_int64(0) : 0;
  }
  SyncCounters counters() {
    std::lock_guard lock(engine->counters_mutex);
    return engine->counters;
  }
  // The key is the method and the path without a query, such as "GET /v1/file". A request that was
  // never made has no entry in the map and counts as 0.
  int requests(const std::string& key) {
    auto counts = server->counts();
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
  }
  // Compares whole lines, so the prefix and the punctuation of the diagnostic must match as well.
  bool logged(const std::vector<std::string>& got, const std::string& line) {
    return std::find(got.begin(), got.end(), line) != got.end();
  }
  std::vector<OrderedJson> sync_changed_events() { return events_named("sync-changed"); }
  // The server answers the next journal request with `body` instead.
  void next_changes_answer(const Json& body) {
    testing::FaultSpec fault;
    fault.method = "GET";
    fault.path = "/v1/changes";
    fault.status = 200;
    fault.body = body.dump();
    server->add_fault(fault);
  }
};

TEST_F(SyncPull, APageNamingOnePathThreeTimesAppliesItsLastEntryOnce) {
  const std::string path = note_path("abc");
  // The three versions become journal entries 1 to 3 and the tag below becomes entry 4, which is
  // where the cursor has to end.
  for (const char* title : {"one", "two", "three"}) seed(path, note_bytes("abc", title, 1));
  seed("tags/t1.json", R"({"id":"t1","name":"Tag"})");

  ASSERT_TRUE(pull_changes(*engine));
  EXPECT_EQ(read_bytes(vault_file(path)), note_bytes("abc", "three", 1));
  // Four entries but two downloads: the last version of the note and the tag. Fetching entry by
  // entry would give 4 here, and `pulled` and `downloaded` follow the same count of paths.
  EXPECT_EQ(requests("GET /v1/file"), 2);
  EXPECT_EQ(counters().pulled, 2u);
  EXPECT_EQ(counters().downloaded, 2u);
  EXPECT_EQ(known(path)->sha256, sha256_hex(note_bytes("abc", "three", 1)));
  EXPECT_EQ(engine->cursor.load(), 4);
  EXPECT_EQ(kv("cursor"), "4");
  // The first epoch "0" of a new device is not stored.
  EXPECT_EQ(kv("epoch"), std::nullopt);
  // The catalog feed announces the note's row first, then the journal's changes come.
  ASSERT_EQ(sync_changed_events().size(), 2u);
  EXPECT_EQ(sync_changed_events()[0].dump(), R"({"notes":1,"meta":false})");
  EXPECT_EQ(sync_changed_events()[1].dump(), R"({"notes":1,"meta":true})");

  // Nothing new: one request for the journal, nothing fetched, nothing announced.
  ASSERT_TRUE(pull_changes(*engine));
  EXPECT_EQ(requests("GET /v1/file"), 2);
  EXPECT_EQ(sync_changed_events().size(), 2u);
}

TEST_F(SyncPull, ANoteStoredBetweenTheCatalogAndTheJournalFollowsItsNotebooksMode) {
  {
    // The mode row is written straight into the database before the pull. It makes the notes of
    // "nbc" stay on the server, while "abd" names no notebook and is downloaded as usual.
    std::lock_guard lock(engine->db_mutex);
    ASSERT_TRUE(engine->db.exec("INSERT INTO nb_mode VALUES('nbc','catalog')"));
  }
  seed(note_path("abc"), Json{{"id", "abc"}, {"title", "kept there"}, {"notebook", "nbc"}, {"updated", 1}}.dump());
  seed(note_path("abd"), Json{{"id", "abd"}, {"title", "taken"}, {"updated", 1}}.dump());
  // The catalog as it was read just before both notes reached the server.
  testing::FaultSpec fault;
  fault.method = "GET";
  fault.path = "/v1/catalog";
  fault.status = 200;
  // This empty page is served once. The pull then meets two notes in the journal that its catalog
  // does not list, and without a row it cannot tell which notebook they belong to.
  fault.body = R"({"rows":[],"next":0,"more":false})";
  server->add_fault(fault);

  ASSERT_TRUE(pull_changes(*engine));
  EXPECT_FALSE(fs::exists(vault_file(note_path("abc"))));
  EXPECT_FALSE(known(note_path("abc")));
  EXPECT_TRUE(fs::exists(vault_file(note_path("abd"))));
  // One request got the stale page, the second was made for the unlisted notes. Without the second
  // read "abc" would have been downloaded against the mode of its notebook.
  EXPECT_EQ(requests("GET /v1/catalog"), 2);
  // The cursor passes the entry of "abc" too, although nothing was fetched for it: leaving a note
  // on the server counts as handling its entry.
  EXPECT_EQ(kv("cursor"), "2");

  // Listed now: the next page does not read the catalog again.
  seed(note_path("abd"), Json{{"id", "abd"}, {"title", "again"}, {"updated", 2}}.dump());
  const int before = requests("GET /v1/catalog");
  ASSERT_TRUE(pull_changes(*engine));
  // The one request is the catalog read that every pull here starts with. A note already listed
  // gives no reason for a second read, even though its content is new.
  EXPECT_EQ(requests("GET /v1/catalog"), before + 1);
}

TEST_F(SyncPull, AFileMissingInTheCloudIsStuckWhileTheOthersAreApplied) {
  for (const char* id : {"aaa", "bbb", "ccc"}) seed(note_path(id), note_bytes(id, id, 1));
  // The journal still names the file, but its content can no longer be fetched. The pull therefore
  // learns of the loss only when it tries the download.
  server->lose_path(kEngineToken, note_path("bbb"));

  ASSERT_TRUE(pull_changes(*engine));
  EXPECT_TRUE(fs::exists(vault_file(note_path("aaa"))));
  EXPECT_TRUE(fs::exists(vault_file(note_path("ccc"))));
  EXPECT_FALSE(fs::exists(vault_file(note_path("bbb"))));
  EXPECT_TRUE(known(note_path("aaa")));
  EXPECT_FALSE(known(note_path("bbb")));
  // The failure is kept in two places: the `stuck` row, which counts the tries, and the `rejected`
  // set in memory. The successful retry further down must clear both.
  EXPECT_EQ(stuck_tries(note_path("bbb")), 1);
  EXPECT_TRUE(logged(taken_lines(), "[sync] " + note_path("bbb") + ": " + note_path("bbb") +
                                        " is missing in the cloud; файл отложен, остальные идут дальше"));
  {
    std::lock_guard lock(engine->rejected_mutex);
    EXPECT_TRUE(engine->rejected.contains(note_path("bbb")));
  }
  // The cursor moves past the failed entry, so the journal will not name this file again by
  // itself. From here on the `stuck` row is what brings it back.
  EXPECT_EQ(kv("cursor"), "3");

  // Still lost: the retry counts it again. Back on the server: the retry takes it and clears it.
  ASSERT_TRUE(pull_changes(*engine));
  EXPECT_EQ(stuck_tries(note_path("bbb")), 2);
  seed(note_path("bbb"), note_bytes("bbb", "back", 2));
  // Past the journal's new entry, so only the retry can bring it.
  set_kv("cursor", "4");
  // The stored cursor and the one in memory are set together. The new version is journal entry 4,
  // so with both at 4 the journal has nothing to offer and a download can come only from the
  // retry.
  engine->cursor = 4;
  const auto before = requests("GET /v1/file");
  ASSERT_TRUE(pull_changes(*engine));
  EXPECT_GE(requests("GET /v1/file"), before + 1);
  EXPECT_EQ(stuck_tries(note_path("bbb")), 0);
  EXPECT_EQ(known(note_path("bbb"))->sha256, sha256_hex(note_bytes("bbb", "back", 2)));
  EXPECT_EQ(read_bytes(vault_file(note_path("bbb"))), note_bytes("bbb", "back", 2));
  {
    std::lock_guard lock(engine->rejected_mutex);
    EXPECT_FALSE(engine->rejected.contains(note_path("bbb")));
  }
}

TEST_F(SyncPull, AServerErrorForOneFileRecordsThePageThenFails) {
  for (const char* id : {"aaa", "bbb", "ccc"}) seed(note_path(id), note_bytes(id, id, 1));
  // The fault answers a single file request, and which of the three notes gets it is left open.
  // That is why the checks below count the applied files instead of naming them.
  testing::FaultSpec fault;
  fault.method = "GET";
  fault.path = "/v1/file";
  fault.status = 503;
  fault.body = R"({"error":"busy"})";
  server->add_fault(fault);

  auto pulled = pull_changes(*engine);
  ASSERT_FALSE(pulled);
  // Unlike a file missing in the cloud, a 503 says nothing about the file itself, so it fails the
  // pull and is passed on with its status.
  EXPECT_EQ(pulled.error().kind, SyncError::Kind::Http);
  EXPECT_EQ(pulled.error().status, 503);
  int applied = 0;
  for (const char* id : {"aaa", "bbb", "ccc"}) applied += known(note_path(id)) ? 1 : 0;
  // The two files that did arrive are recorded before the error is returned, so their work is kept
  // even though the page as a whole has failed.
  EXPECT_EQ(applied, 2);
  EXPECT_EQ(counters().pulled, 2u);
  EXPECT_EQ(kv("cursor"), std::nullopt);  // the page is read again
  EXPECT_EQ(engine->cursor.load(), 0);

  ASSERT_TRUE(pull_changes(*engine));
  for (const char* id : {"aaa", "bbb", "ccc"}) EXPECT_TRUE(known(note_path(id))) << id;
  // The page is read again from 0. Now that the fault is used up, the third note is applied as
  // well and the cursor can move to the last entry.
  EXPECT_EQ(kv("cursor"), "3");
}

TEST_F(SyncPull, ANewEpochAtCursorZeroIsOnlyStored) {
  seed("tags/t1.json", R"({"id":"t1"})");
  // The epoch differs from the "0" of a new device, but at cursor 0 nothing has been read under
  // the old one. There is nothing to read again and no file to send again, so one journal request
  // is enough.
  server->new_epoch(kEngineToken, "e1", false);
  ASSERT_TRUE(pull_changes(*engine));
  EXPECT_EQ(kv("epoch"), "e1");
  EXPECT_EQ(kv("resend_check"), std::nullopt);
  EXPECT_EQ(kv("cursor"), "1");
  EXPECT_EQ(requests("GET /v1/changes"), 1);
  for (const auto& line : taken_lines()) EXPECT_EQ(line.find("rebuilt"), std::string::npos) << line;
}

TEST_F(SyncPull, ARebuiltJournalIsReadFromTheStartAndWhatItLostIsSentAgain) {
  seed("tags/t1.json", R"({"id":"t1"})");
  seed("tags/t2.json", R"({"id":"t2"})");
  server->new_epoch(kEngineToken, "e1", false);
  ASSERT_TRUE(pull_changes(*engine));
  // The cursor has to be past 0 here: a change of epoch at cursor 0 is only stored, and the second
  // pull would not start over.
  ASSERT_EQ(engine->cursor.load(), 2);
  // A file this device synced that the rebuilt journal will not name.
  write_bytes(vault_file("tags/t3.json"), R"({"id":"t3"})");
  // The file exists here with a `known` row but was never put on the server, which is how a file
  // looks whose entry was lost with the old journal.
  mark_synced("tags/t3.json");
  // Taken before the second pull, which goes over the entry of t1 again. An equal stamp afterwards
  // shows that the file was not written a second time.
  const auto t1_stamp = file_stamp(vault_file("tags/t1.json"));
  seed("tags/t4.json", R"({"id":"t4"})");
  server->new_epoch(kEngineToken, "e2", false);
  (void)taken_lines();

  ASSERT_TRUE(pull_changes(*engine));
  const auto got = taken_lines();
  EXPECT_TRUE(logged(got, "[sync] cloud journal rebuilt (Some(\"e1\") → e2): reading it from the start"));
  // The one file is t3: known here, yet not named while the journal was read from the start. t1
  // and t2 are named again and keep their rows.
  EXPECT_TRUE(logged(got, "[sync] 1 files are not in the cloud: sending them again"));
  EXPECT_EQ(kv("epoch"), "e2");
  // The rebuilt journal has three entries, t1, t2 and t4, so the full read ends at 3.
  EXPECT_EQ(kv("cursor"), "3");
  EXPECT_EQ(kv("resend_check"), std::nullopt);
  // Dropping the `known` row makes t3 look like a file that was never synced, and the `resend`
  // flag below asks for it to be sent. The file itself stays in the vault.
  EXPECT_FALSE(known("tags/t3.json"));
  EXPECT_TRUE(known("tags/t1.json"));
  EXPECT_TRUE(fs::exists(vault_file("tags/t4.json")));
  EXPECT_EQ(file_stamp(vault_file("tags/t1.json")), t1_stamp);  // unchanged files are not fetched again
  EXPECT_TRUE(engine->resend.load());
  EXPECT_FALSE(engine->journal_reread.load());
  std::lock_guard lock(engine->db_mutex);
  // The `seen` table is emptied once the check is over. Paths left in it would count as named
  // during the next full read and could hide a file lost then.
  EXPECT_EQ(engine->db.query_int64("SELECT count(*) FROM seen").value(), 0);
}

TEST_F(SyncPull, AnEmptyPageEndsThePagingWhateverMoreSays) {
  // The page promises more and gives 7 as the next cursor, yet brings no change. Following it
  // could ask for empty pages without end, so the pull stops after this one and does not take over
  // the 7.
  next_changes_answer(Json{{"changes", Json::array()}, {"next", 7}, {"more", true}, {"seq", 9}, {"epoch", "0"}});
  ASSERT_TRUE(pull_changes(*engine));
  EXPECT_EQ(requests("GET /v1/changes"), 1);
  EXPECT_EQ(kv("cursor"), std::nullopt);
  EXPECT_EQ(engine->cursor.load(), 0);
}

TEST_F(SyncPull, TheStopFlagEndsThePullBeforeTheFirstPage) {
  seed("tags/t1.json", R"({"id":"t1"})");
  {
    std::lock_guard lock(engine->db_mutex);
    // The stuck row gives the retry something to do as well. With the flag set neither the journal
    // nor the retry may send a request.
    ASSERT_TRUE(stuck_record(engine->db, "tags/t1.json", "writing failed"));
  }
  engine->stop = true;
  // Being stopped is not an error: the pull returns success with nothing done.
  ASSERT_TRUE(pull_changes(*engine));
  EXPECT_EQ(requests("GET /v1/changes"), 0);
  EXPECT_EQ(requests("GET /v1/file"), 0);
}

TEST_F(SyncPull, HostileJournalEntriesTouchNothingOutsideTheVault) {
  const fs::path outside = f.dir / "x";
  write_bytes(outside, "outside");
  const fs::path absolute = f.dir / "abs" / "y.json";
  write_bytes(absolute, "absolute");
  const std::string sha = sha256_hex("evil");
  Json changes = Json::array();
  int64_t seq = 0;
  // Each relative path climbs one level above the vault root: "notes/../../x" leaves "notes", then
  // the root. The last path is absolute and would ignore the root altogether if it were simply
  // joined to it.
  for (const std::string& path : {std::string("notes/../../x"), std::string("../x"), absolute.string(),
                                  std::string("notes/ab/../../../x")}) {
    changes.push_back({{"seq", ++seq}, {"path", path}, {"sha256", sha}, {"size", 4}, {"deleted", false}});
    // The trailing slash makes this a different path from the entry above. As only the last entry
    // of a path is applied, a deletion under the same spelling would replace the download and
    // leave it untried.
    changes.push_back({{"seq", ++seq}, {"path", path + "/"}, {"sha256", nullptr}, {"size", 0}, {"deleted", true}});
  }
  // These two deletions repeat a path exactly as it was spelled before, so for those paths the
  // deletion is the entry that counts.
  changes.push_back({{"seq", ++seq}, {"path", absolute.string()}, {"sha256", nullptr}, {"size", 0}, {"deleted", true}});
  changes.push_back({{"seq", ++seq}, {"path", "notes/../../x"}, {"sha256", nullptr}, {"size", 0}, {"deleted", true}});
  next_changes_answer(Json{{"changes", changes}, {"next", seq}, {"more", false}, {"seq", seq}, {"epoch", "0"}});

  ASSERT_TRUE(pull_changes(*engine));
  EXPECT_EQ(read_bytes(outside), "outside");
  EXPECT_EQ(read_bytes(absolute), "absolute");
  // The paths are turned down before any download, so the content behind the digest is not even
  // asked for.
  EXPECT_EQ(requests("GET /v1/file"), 0);
  std::lock_guard lock(engine->db_mutex);
  EXPECT_EQ(engine->db.query_int64("SELECT count(*) FROM known").value(), 0);
  // A refused path is not recorded as stuck either, so no later pull tries it again.
  EXPECT_EQ(engine->db.query_int64("SELECT count(*) FROM stuck").value(), 0);
}

TEST_F(SyncPull, ARemoteDeletionRemovesOnlyANoteUnchangedSinceTheLastSync) {
  seed(note_path("aaa"), note_bytes("aaa", "a", 1));
  seed(note_path("bbb"), note_bytes("bbb", "b", 1));
  ASSERT_TRUE(pull_changes(*engine));
  // Edited after the sync, so the bytes no longer match the digest in `known`. That difference is
  // what protects this note from the deletion below.
  write_bytes(vault_file(note_path("bbb")), note_bytes("bbb", "edited here", 2));
  for (const auto& [id, title] : {std::pair<std::string, std::string>{"aaa", "a"}, {"bbb", "b"}}) {
    // The deletion goes straight to the server with the digest of the synced version, past the
    // vault. This device learns of it only from the journal.
    auto deleted = engine->client->server_delete_file(note_path(id), sha256_hex(note_bytes(id, title, 1)));
    ASSERT_TRUE(deleted) << deleted.error().text;
  }
  {
    std::lock_guard lock(engine->counters_mutex);
    // Clears the two downloads of the first pull, so that the counts below belong to the deletions
    // alone.
    engine->counters = SyncCounters{};
  }

  ASSERT_TRUE(pull_changes(*engine));
  EXPECT_FALSE(fs::exists(vault_file(note_path("aaa"))));
  EXPECT_FALSE(fs::exists(vault_file("notes/aa")));  // the emptied folders go too
  EXPECT_EQ(read_bytes(vault_file(note_path("bbb"))), note_bytes("bbb", "edited here", 2));
  EXPECT_FALSE(known(note_path("aaa")));
  EXPECT_FALSE(known(note_path("bbb")));  // the edit is new to the next push
  // Both entries were handled, hence 2 pulled, but only "aaa" was removed from the disk.
  EXPECT_EQ(counters().deleted_local, 1u);
  EXPECT_EQ(counters().pulled, 2u);
}

// While the journal is read again, a note unchanged here since the last sync keeps the version with
// the later "updated", the other going to its history.
TEST_F(SyncPull, ReconciliationDuringAResendCheckKeepsTheNewerVersion) {
  struct Case {
    std::string name;
    int64_t local_updated;
    int64_t server_updated;
  };
  // The time differs in both directions: 100 against 200 lets the server's version win, 300
  // against 50 the local one. Each case uses its own note id, so the history and the rows of the
  // first do not mix with the second.
  for (const Case& c : {Case{"the server's is newer", 100, 200}, Case{"the local one is newer", 300, 50}}) {
    SCOPED_TRACE(c.name);
    const std::string id = c.local_updated < c.server_updated ? "new-server" : "new-local";
    const std::string path = note_path(id);
    const std::string local = note_bytes(id, "local", c.local_updated);
    const std::string remote = note_bytes(id, "server", c.server_updated);
    write_bytes(vault_file(path), local);
    mark_synced(path);
    {
      // Synced under another digest than the server's current one.
      std::lock_guard lock(engine->db_mutex);
      // Only the digest is changed; the stamp still fits the file. The file therefore counts as
      // untouched here while its content differs from the server's, which is the state that has to
      // be settled by time.
      ASSERT_TRUE(engine->db.exec("UPDATE known SET sha256='0000' WHERE path='" + path + "'"));
    }
    seed(path, remote);
    // Puts the engine in the middle of a full read without a change of epoch. The cursor goes back
    // to 0 in both places because the first case has already moved it.
    set_kv("resend_check", "1");
    set_kv("cursor", "0");
    engine->cursor = 0;
    (void)take_changed_paths();

    ASSERT_TRUE(pull_changes(*engine));
    const fs::path history = vault_file(path).parent_path() / "history";
    auto entry = known(path);
    ASSERT_TRUE(entry);
    // The row takes the server's digest whichever version wins, since that is what the server
    // holds now. When the local one wins, the push that follows can then replace the right
    // version.
    EXPECT_EQ(entry->sha256, sha256_hex(remote));
    const auto queued = take_changed_paths();
    if (c.local_updated < c.server_updated) {
      EXPECT_EQ(read_bytes(vault_file(path)), remote);
      EXPECT_EQ(read_bytes(history / (std::to_string(c.local_updated) + ".json")), local);
      // With the server's version installed, the row and the file agree, so the next scan has
      // nothing to send.
      EXPECT_EQ(*file_stamp(vault_file(path)), (SyncFileStamp{entry->mtime, entry->size}));
    } else {
      EXPECT_EQ(read_bytes(vault_file(path)), local);
      EXPECT_EQ(read_bytes(history / (std::to_string(c.server_updated) + ".json")), remote);
      // The local version still goes up: queued, and recorded under a stamp no file has.
      EXPECT_NE(std::find(queued.begin(), queued.end(), vault_file(path)), queued.end());
      EXPECT_NE(*file_stamp(vault_file(path)), (SyncFileStamp{entry->mtime, entry->size}));
    }
    // The older version is filed under its own time, "100.json" in the first case and "50.json" in
    // the second, and that history file is queued as well so that it reaches the server.
    EXPECT_NE(std::find(queued.begin(), queued.end(),
                        history / (std::to_string(std::min(c.local_updated, c.server_updated)) + ".json")),
              queued.end());
    // No conflict copy: the older version is kept in the history.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(vault_file(path).parent_path())) files += e.is_regular_file() ? 1 : 0;
    // `history` is a folder and is not counted, so the one regular file is the note itself.
    EXPECT_EQ(files, 1u);
  }
}

TEST_F(SyncPull, AFileLongerThanTheJournalAnnouncedIsRefusedAndNothingInstalled) {
  const SecureBytes key(std::string(32, 'k'));
  // The round without a key has to come first: both rounds share one engine, and the key stays set
  // once it has been given.
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "with a vault key" : "without a key");
    const std::string id = sealed ? "sealed" : "plain";
    const std::string path = note_path(id);
    const std::string bytes = note_bytes(id, "announced", 1);
    if (sealed) set_sync_vault_key(*engine, &key);
    // The size in the journal is that of the stored bytes. For the sealed note this is the sealed
    // length, so the limit named in the message is `stored.size()` and not the length of the note.
    const std::string stored = sealed ? crypto::seal_with_random_nonce(key, bytes, path) : bytes;
    seed(path, stored);
    // The file's answer is a megabyte, far past the size the journal gives for it.
    testing::FaultSpec longer;
    longer.method = "GET";
    longer.path = "/v1/file";
    longer.query = "path=notes*";
    longer.status = 200;
    longer.body = std::string(64 * 1024, '{');
    // 64 KiB sixteen times over makes 1 MiB, against a note of well under a hundred bytes.
    longer.repeat = 16;
    longer.content_type = "application/octet-stream";
    server->add_fault(longer);

    // The pull itself succeeds: an overlong answer makes this one file stuck and does not hold up
    // the page.
    ASSERT_TRUE(pull_changes(*engine));
    EXPECT_FALSE(fs::exists(vault_file(path)));
    EXPECT_FALSE(known(path));
    EXPECT_EQ(stuck_tries(path), 1);
    EXPECT_TRUE(logged(taken_lines(),
                       fmt::format("[sync] {}: download {}: the server sent more than {} bytes; файл отложен, остальные "
                                   "идут дальше",
                                   path, path, stored.size())));
    // Nothing was left beside the note either.
    EXPECT_FALSE(fs::exists(vault_file(path).parent_path()) && !fs::is_empty(vault_file(path).parent_path()));

    // The retry takes the real file once the server sends it.
    ASSERT_TRUE(pull_changes(*engine));
    EXPECT_EQ(read_bytes(vault_file(path)), bytes);
    // The fault is used up, so the retry gets the real bytes, and installing them clears the stuck
    // row.
    EXPECT_EQ(stuck_tries(path), 0);
  }
}

TEST_F(SyncPull, ALocallyChangedFileIsKeptAsAConflictCopyWhenTheServerChangedItToo) {
  const std::string path = note_path("abc");
  seed(path, note_bytes("abc", "first", 1));
  ASSERT_TRUE(pull_changes(*engine));
  write_bytes(vault_file(path), note_bytes("abc", "edited here", 3));
  seed(path, note_bytes("abc", "edited there", 2));

  ASSERT_TRUE(pull_changes(*engine));
  // The server's version takes the place of the note even though the local edit has the later
  // time, 3 against 2. Times decide only during a full read of the journal; here both sides
  // changed, so the local version moves to a copy.
  EXPECT_EQ(read_bytes(vault_file(path)), note_bytes("abc", "edited there", 2));
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(vault_file(path).parent_path()))
    if (e.path().filename() != "note.json") copies.push_back(read_bytes(e.path()));
  // Exactly one other entry may lie beside the note, and it must hold the local edit byte for
  // byte.
  EXPECT_EQ(copies, std::vector<std::string>{note_bytes("abc", "edited here", 3)});
  EXPECT_EQ(counters().conflicts, 1u);
}

// Pages that never end, or that promise more without moving the cursor: the pull stops (with an
// error past the bounds of one pull), and the cycle's push still sends the edit made here.
TEST(SyncPullPages, AServerWhosePagesNeverEndDoesNotHoldTheCycle) {
  const std::string kept_past = "the pull stops here and goes on from there in the next cycle";
  struct Case {
    std::string name;
    testing::FaultSpec fault;
    std::optional<SyncError> error;  // nothing: the cycle succeeds
    int changes_requests;
    int catalog_requests;
    std::string cursor;          // kv `cursor` after the cycle
    std::string catalog_cursor;  // kv `catalog_cursor` after the cycle
    std::string line;            // a diagnostic line expected, when not empty
  };
  // `items` sets how many entries an endless page carries, while `body` matters for the plain
  // status kind. Each case fills in only the one it needs.
  auto fault = [](const std::string& path, testing::FaultSpec::Kind kind, int items, const std::string& body = "") {
    testing::FaultSpec f;
    f.method = "GET";
    f.path = path;
    f.kind = kind;
    f.items = items;
    f.status = 200;
    f.body = body;
    f.count = 300;  // far more pages than any bound below lets the pull read
    return f;
  };
  // Unlike an empty page, this one does carry a change, so it is applied. It deletes a file that
  // does not exist here, and what is left to judge is the cursor, which stays at 0 although more
  // is promised.
  const std::string stalled =
      Json{{"changes", Json::array({Json{{"seq", 4}, {"path", "tags/gone.json"}, {"sha256", nullptr}, {"size", 0},
                                          {"deleted", true}}})},
           {"next", 0},
           {"more", true},
           {"seq", 9}}
          .dump();
  // The bounds are checked after whole pages. With one entry a page, the fifth page reaches the
  // limit and the cursor stops at 5. With ten, the count goes 10, 20, 30, so the third page
  // crosses 25 and the cursor stands at 30. The catalog is read first, so when it runs past its
  // bound the journal is not asked at all.
  const std::vector<Case> cases = {
      {"a journal page promising more without moving the cursor",
       fault("/v1/changes", testing::FaultSpec::Kind::Status, 0, stalled), std::nullopt, 1, 1, "0", "",
       "[sync] the cloud journal promised more changes after 0 but its cursor went to 0: the rest is asked for in "
       "the next cycle"},
      {"journal pages without end", fault("/v1/changes", testing::FaultSpec::Kind::Endless, 1),
       SyncError::offline("changes: the cloud journal went on past 5 pages or 25 changes in one pull; " + kept_past),
       5, 1, "5", "", ""},
      {"journal pages of many changes", fault("/v1/changes", testing::FaultSpec::Kind::Endless, 10),
       SyncError::offline("changes: the cloud journal went on past 5 pages or 25 changes in one pull; " + kept_past),
       3, 1, "30", "", ""},
      {"catalog pages without end", fault("/v1/catalog", testing::FaultSpec::Kind::Endless, 1),
       SyncError::offline("catalog: the cloud's catalog went on past 5 pages or 25 rows in one pull; " + kept_past),
       0, 5, "", "5", ""},
      {"catalog pages of many rows", fault("/v1/catalog", testing::FaultSpec::Kind::Endless, 10),
       SyncError::offline("catalog: the cloud's catalog went on past 5 pages or 25 rows in one pull; " + kept_past),
       0, 3, "", "30", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine and server for each case, so request counts and cursors start from nothing.
    testing::EngineFixture fx;
    fx.start_engine();
    // A device that never read the journal: the cycle sends its edits only after the pull.
    fx.engine->pull_bounds = SyncPullBounds{5, 25, 5, 25};
    (void)take_changed_paths();
    ASSERT_TRUE(write_file_atomic(fx.vault_file("tags/mine.json"), R"({"id":"mine"})"));
    // Writing the file is not enough: the path is also put in the queue of changes, so that the
    // push of this cycle knows about it.
    push_changed_path(fx.vault_file("tags/mine.json"));
    fx.server->add_fault(c.fault);

    auto cycle = run_sync_cycle(*fx.engine, false, false);
    if (c.error) {
      // The cycle reports the error of the pull even though its push went on and did its work,
      // which the check of the server's file below shows.
      EXPECT_FALSE(cycle);
      if (!cycle) {
        EXPECT_EQ(cycle.error(), *c.error);
      }
    } else {
      EXPECT_TRUE(cycle) << cycle.error().text;
    }
    auto counts = fx.server->counts();
    EXPECT_EQ(counts["GET /v1/changes"], c.changes_requests);
    EXPECT_EQ(counts["GET /v1/catalog"], c.catalog_requests);
    {
      std::lock_guard lock(fx.engine->db_mutex);
      // An absent key reads as an empty string here, so "" in a case means that the cursor was not
      // stored. The stalled journal does store its "0".
      EXPECT_EQ(sync_kv_get(fx.engine->db, "cursor").value_or(""), c.cursor);
      EXPECT_EQ(sync_kv_get(fx.engine->db, "catalog_cursor").value_or(""), c.catalog_cursor);
    }
    // The edit must arrive in every case, also in those where the cycle returns an error.
    EXPECT_EQ(fx.server->file(testing::kEngineToken, "tags/mine.json"), R"({"id":"mine"})");
    if (!c.line.empty()) {
      const auto lines = fx.taken_lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << ::testing::PrintToString(lines);
    }
    fx.server->clear_faults();
    (void)take_changed_paths();
  }
}

TEST(SyncStuckRetry, ChoosesByCountAndErrorAndOrdersByTriesThenTime) {
  testing::TempDir dir;
  auto db = open_sync_db((dir / "sync.sqlite").string());
  ASSERT_TRUE(db) << db.error();
  struct Row {
    const char* path;
    const char* err;
    const char* at;
    int tries;
  };
  // The rows lie on both sides of each limit: four tries against five, ordinary errors against
  // those of a full disk, and one file missing in the cloud. "quota-os" has the latest time but
  // fewer tries than "four", which shows that tries are compared before time.
  const Row rows[] = {
      {"late-1", "server answered 500", "2026-01-02T00:00:00+00:00", 1},
      {"early-1", "writing failed", "2026-01-01T00:00:00+00:00", 1},
      {"two", "writing failed", "2026-01-01T00:00:00+00:00", 2},
      {"four", "writing failed", "2026-01-01T00:00:00+00:00", 4},
      {"five", "writing failed", "2026-01-01T00:00:00+00:00", 5},
      {"lost", "notes/ab/abc/note.json is missing in the cloud", "2026-01-01T00:00:00+00:00", 1},
      {"full-2", "writing x: No space left on device (os error 28)", "2026-01-01T12:00:00+00:00", 2},
      {"full-9", "disk quota exceeded", "2026-01-01T00:00:00+00:00", 9},
      {"quota-os", "write failed (os error 69)", "2026-01-03T00:00:00+00:00", 3},
  };
  for (const auto& r : rows) {
    // Inserted directly, because the order under test depends on exact values of `at` and `tries`.
    auto stmt = db->prepare("INSERT INTO stuck(path, err, at, tries) VALUES(?,?,?,?)");
    stmt->bind_text(1, r.path).bind_text(2, r.err).bind_text(3, r.at).bind_int64(4, r.tries);
    ASSERT_TRUE(stmt->run());
  }
  // Without the flag the disk-full rows are left out however few tries they have, and "five" has
  // used up its tries. With it they join even at nine tries. "lost" is in neither list, although
  // it has failed only once.
  EXPECT_EQ(stuck_retry_query(*db, false), (std::vector<std::string>{"early-1", "late-1", "two", "four"}));
  EXPECT_EQ(stuck_retry_query(*db, true),
            (std::vector<std::string>{"early-1", "late-1", "two", "full-2", "quota-os", "four", "full-9"}));
  // Each part is needed for differently worded errors: "full-9" has no error number and is found
  // by its words, "quota-os" only by its number.
  EXPECT_EQ(disk_full_error_filter(),
            "err LIKE '%No space left%' OR err LIKE '%quota exceeded%' OR err LIKE '%(os error 28)%' OR "
            "err LIKE '%(os error 69)%'");
  // A table that cannot be read gives no paths.
  ASSERT_TRUE(db->exec("DROP TABLE stuck"));
  EXPECT_EQ(stuck_retry_query(*db, true), std::vector<std::string>{});
}

TEST(SyncCompareUpdated, OnlyDifferingSigned64BitTimesCount) {
  // The result gives the first time, whether it is the later one, and then the second time.
  EXPECT_EQ(compare_updated(R"({"updated":200})", R"({"updated":100})"), (UpdatedOrder{200, true, 100}));
  EXPECT_EQ(compare_updated(R"({"updated":100})", R"({"updated":200})"), (UpdatedOrder{100, false, 200}));
  // No order comes out of equal times, a fraction, a string, a missing field, an array or broken
  // JSON. 18446744073709551615 is the largest unsigned 64-bit number; forced into a signed one it
  // would turn into -1 and make the newer side look older.
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {R"({"updated":1})", R"({"updated":1})"},
           {R"({"updated":1.5})", R"({"updated":1})"},
           {R"({"updated":18446744073709551615})", R"({"updated":1})"},
           {R"({"updated":"1"})", R"({"updated":2})"},
           {R"({"title":"x"})", R"({"updated":2})"},
           {R"([1])", R"({"updated":2})"},
           {"not json", R"({"updated":2})"}}) {
    EXPECT_EQ(compare_updated(a, b), std::nullopt) << a << " " << b;
  }
}

}  // namespace
}  // namespace orvik
