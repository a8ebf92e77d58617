// The move from the earlier version, on earlier folders the tests build with the project's SQLite
// (no earlier program exists here): what the status says, the move itself and each way it can
// stop, an earlier index left in WAL mode, and a settings write racing the move.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "config/config_file.hpp"
#include "index/unicase.hpp"
#include "legacy/legacy.hpp"
#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::file_snapshot;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const RunningProbe kNotRunning = [] { return false; };

// SQLite passes lengths in bytes and does not promise a terminating zero, so the views are built
// from pointer and length.
int unicase(void*, int an, const void* a, int bn, const void* b) {
  auto o = unicase_compare(std::string_view(static_cast<const char*>(a), an), std::string_view(static_cast<const char*>(b), bn));
  return o < 0 ? -1 : o > 0 ? 1 : 0;
}

// Creates a database at `path` and runs `sql` on it; with `keep_wal` the connection closes without
// a checkpoint, so rows written after the switch to WAL stay in the log file only.
void legacy_make_db(const fs::path& path, const std::string& sql, bool keep_wal = false) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Must come before the SQL runs: creating or filling an index that uses UNICASE fails on a
  // connection that does not know the collation.
  ASSERT_EQ(sqlite3_create_collation_v2(db, "UNICASE", SQLITE_UTF8, nullptr, unicase, nullptr), SQLITE_OK);
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  if (keep_wal) {
    // Closing the last connection normally copies the log into the database and deletes it.
    // Switching that off here, after the SQL has run, leaves the -wal file in place.
    ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  }
  sqlite3_close(db);
}

// The three notes and two blob_text rows are the counts that the expectations below repeat. The
// index on UNICASE makes this a database that cannot be fully used without that collation.
const char* kIndexSql =
    "CREATE TABLE notes(id TEXT PRIMARY KEY, title TEXT);"
    "CREATE INDEX notes_title ON notes(title COLLATE UNICASE);"
    "CREATE TABLE blob_text(sha TEXT, text TEXT);"
    "INSERT INTO notes VALUES ('a','Él'),('b','el'),('c','Zed');"
    "INSERT INTO blob_text VALUES ('s1','one'),('s2','two');";

// The mask keeps the set-id and sticky bits too, so comparing with 0600 also rules those out.
unsigned legacy_mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class LegacyMove : public ::testing::Test {
 protected:
  // The earlier folder of the Done-when: an index, a sync database, a device key, settings.
  void make_earlier() {
    legacy_make_db(earlier / "index-abc.sqlite", kIndexSql);
    legacy_make_db(earlier / "sync-abc.sqlite", "CREATE TABLE kv(k TEXT, v TEXT); INSERT INTO kv VALUES ('pos','9');");
    write_bytes(earlier / "vault-key-abc.txt", std::string(64, 'a'));
    write_bytes(earlier / "config.json", R"({"lastVault": "/v"})");
  }

  // data and earlier are built from home, so home has to be declared first. Both lie under
  // "support", so removing that one folder resets everything between cases.
  TempDir home;
  fs::path data = home / "support" / "biz.orvik.archive";
  fs::path earlier = home / "support" / "com.pelmorin.tavlen";
};

TEST_F(LegacyMove, StatusSaysWhetherThereIsAnythingToMove) {
  // The earlier folder is a sibling of the data folder, worked out from the path alone: neither
  // exists yet. A path without a parent has no sibling and gives an empty path.
  EXPECT_EQ(legacy_dir_for(data), earlier);
  EXPECT_EQ(legacy_dir_for(fs::path("relative")), fs::path());

  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool available;
    Json last_vault;
    bool running;
  };
  const std::vector<Case> cases = {
      {"no earlier folder", [] {}, false, nullptr, false},
      {"an earlier index", [&] { legacy_make_db(earlier / "index-abc.sqlite", kIndexSql); }, true, nullptr, false},
      {"an earlier index, the earlier app running",
       [&] { legacy_make_db(earlier / "index-abc.sqlite", kIndexSql); }, true, nullptr, true},
      {"an own index database",
       [&] {
         legacy_make_db(earlier / "index-abc.sqlite", kIndexSql);
         // An empty file is enough: the name alone counts as an index of this app's own, and its
         // content is not looked at.
         write_bytes(data / "index-own.sqlite", "");
       },
       false, nullptr, false},
      {"an own last vault",
       [&] {
         legacy_make_db(earlier / "index-abc.sqlite", kIndexSql);
         // Even an empty text counts as a last vault of this app's own and makes the move
         // unavailable, unlike the number 5 in the last case.
         write_bytes(data / "config.json", R"({"lastVault": ""})");
       },
       false, nullptr, false},
      {"an earlier config.json with a byte-order mark",
       [&] {
         legacy_make_db(earlier / "index-abc.sqlite", kIndexSql);
         // The byte-order mark has to be skipped before parsing, or lastVault would come out as
         // null instead of "/v".
         write_bytes(earlier / "config.json", "\xEF\xBB\xBF{\"lastVault\": \"/v\"}");
         write_bytes(data / "config.json", R"({"lastVault": 5})");  // not a text: no vault
       },
       true, "/v", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "support");
    c.prepare();
    const bool running = c.running;
    // The whole object is compared. legacyDir is given even where the folder does not exist, and a
    // running earlier app changes only the running field, not available.
    EXPECT_EQ(Json(read_legacy_status(data, [running] { return running; }).to_json()),
              (Json{{"available", c.available}, {"legacyDir", earlier.string()}, {"lastVault", c.last_vault},
                    {"running", c.running}}));
  }
  EXPECT_EQ(list_prefixed_files(home / "missing", "index-", ".sqlite"), std::vector<fs::path>{});
}

TEST_F(LegacyMove, MovesDatabasesAndSmallFilesOnceWithoutTouchingTheEarlierFolder) {
  make_earlier();
  // Begins like an index but does not end in .sqlite, so it must be neither copied nor reported;
  // the set of names further down would show it.
  write_bytes(earlier / "index-abc.sqlite-journal-not-ours.txt", "other");  // not a listed name
  const auto before = file_snapshot(earlier);
  // A copy left by an earlier attempt goes first.
  write_bytes(data / "index-abc.sqlite.part", "stale bytes");

  auto moved = migrate_legacy_data(data, kNotRunning);
  ASSERT_TRUE(moved) << moved.error();
  // Comparing the text fixes the order too: the index before the sync database, then the key file,
  // then config.json.
  EXPECT_EQ(moved->dump(),
            R"({"databases":[{"file":"index-abc.sqlite","rows":{"notes":3,"blob_text":2}},)"
            R"({"file":"sync-abc.sqlite","rows":{}}],"files":["vault-key-abc.txt","config.json"],"lastVault":"/v"})");
  EXPECT_EQ(file_snapshot(earlier), before);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(data)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"index-abc.sqlite", "sync-abc.sqlite", "vault-key-abc.txt", "config.json"}));
  for (const auto& name : names) EXPECT_EQ(legacy_mode_of(data / name), 0600u) << name;
  // Counts the rows in the copy itself, so the report is checked against what is really on disk.
  EXPECT_EQ(Json(table_row_counts(data / "index-abc.sqlite")), (Json{{"notes", 3}, {"blob_text", 2}}));
  EXPECT_EQ(read_bytes(data / "config.json"), R"({"lastVault": "/v"})");

  // The move has put an index into the data folder, which makes a second move unavailable in the
  // same way as the "own index database" case above.
  EXPECT_FALSE(read_legacy_status(data, kNotRunning).available);
  auto again = migrate_legacy_data(data, kNotRunning);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Nothing to move: no previous version, or this app already has a vault.");
}

TEST_F(LegacyMove, ARunningEarlierAppStopsTheMoveBeforeAnything) {
  make_earlier();
  auto moved = migrate_legacy_data(data, [] { return true; });
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Quit the previous ORVIK Archive first: it keeps syncing, and the copy would fall behind.");
  // The probe is asked before the data folder is even created.
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(LegacyMove, EachWayTheMoveStopsLeavesWhatItSays) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    LegacyMoveHooks hooks;
    std::string error;  // the beginning of the error text
    std::set<std::string> data_files;  // what the data folder holds afterwards
  };
  // The expected files trace the order of the move. Databases are first copied to .part files, so
  // a failure at index-zzz.sqlite leaves the copy of index-abc.sqlite made before it. They are
  // renamed one after the other, so a folder in the place of sync-abc.sqlite stops the move with
  // index-abc.sqlite already switched. Small files come last: with clipper.json blocked, the key
  // and config.json are there but search-history.json is not.
  const std::vector<Case> cases = {
      {"counts differ after a copy",
       [] {},
       {.after_copy =
            [](const fs::path& part) {
              // The hook runs for each copied database, and the row is to be removed from this one
              // only.
              if (part.filename() != "index-abc.sqlite.part") return;
              sqlite3* db = nullptr;
              sqlite3_open(part.c_str(), &db);
              // One of the two blob_text rows goes, so the counts read 2 before and 1 after. The
              // delete does not touch the notes index, so this connection can do without the
              // UNICASE collation.
              sqlite3_exec(db, "DELETE FROM blob_text WHERE sha = 's2'", nullptr, nullptr, nullptr);
              sqlite3_close(db);
            }},
       R"(Row counts differ after copying, nothing was switched: index-abc.sqlite: {"notes":3,"blob_text":2} → {"notes":3,"blob_text":1})",
       {}},
      {"a database that is no database",
       [&] { write_bytes(earlier / "sync-bad.sqlite", std::string(4096, 'x')); },
       {},
       "Row counts differ after copying, nothing was switched: sync-bad.sqlite: file is not a database",
       {"sync-bad.sqlite.part"}},
      {"a database that cannot be opened",
       [&] { fs::create_directories(earlier / "index-zzz.sqlite"); },
       {},
       (earlier / "index-zzz.sqlite").string() + ": ",
       {"index-abc.sqlite.part"}},
      {"a folder where a database goes",
       [&] { write_bytes(data / "sync-abc.sqlite" / "inside", "x"); },
       {},
       "",
       {"index-abc.sqlite", "sync-abc.sqlite", "sync-abc.sqlite.part"}},
      {"a folder where a small file goes",
       [&] {
         // Two optional small files, one on each side of the failure: the first cannot be written
         // and the second must then not appear.
         write_bytes(earlier / "clipper.json", "{}");
         write_bytes(earlier / "search-history.json", "[]");
         // Writing a file inside makes clipper.json a folder that is not empty, which a file
         // cannot replace.
         write_bytes(data / "clipper.json" / "inside", "x");
       },
       {},
       "writing " + (data / "clipper.json").string() + ": ",
       {"index-abc.sqlite", "sync-abc.sqlite", "vault-key-abc.txt", "config.json", "clipper.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "support");
    make_earlier();
    c.prepare();
    auto moved = migrate_legacy_data(data, kNotRunning, c.hooks);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().starts_with(c.error)) << moved.error();
    // The case with a folder in place of a database gives no expected text, and starts_with
    // accepts an empty one, so this line at least asks for some message.
    EXPECT_FALSE(moved.error().empty());
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(data)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, c.data_files);
  }
}

TEST_F(LegacyMove, AnEarlierIndexInWalModeIsCopiedWithItsLogAndLeftAsItWas) {
  make_earlier();
  // The SQL creates its tables from nothing, so it needs a new file and not the one made by
  // make_earlier.
  fs::remove(earlier / "index-abc.sqlite");
  // With automatic checkpoints off as well, the tables and rows are written to the log and do not
  // reach the main file. A copy of the main file alone would have no notes.
  legacy_make_db(earlier / "index-abc.sqlite",
          std::string("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;") + kIndexSql, /*keep_wal=*/true);
  // With the shared-memory file gone before the snapshot, a reader that creates one in the earlier
  // folder shows up as a difference.
  fs::remove(earlier / "index-abc.sqlite-shm");
  // Makes sure there is a log to copy; otherwise the test could pass without trying the case it is
  // for.
  ASSERT_GT(fs::file_size(earlier / "index-abc.sqlite-wal"), 0u);
  const auto before = file_snapshot(earlier);

  auto moved = migrate_legacy_data(data, kNotRunning);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(Json((*moved)["databases"][0]), (Json{{"file", "index-abc.sqlite"}, {"rows", {{"notes", 3}, {"blob_text", 2}}}}));
  EXPECT_EQ(file_snapshot(earlier), before);  // no shared-memory file, no checkpoint
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(data)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"index-abc.sqlite", "sync-abc.sqlite", "vault-key-abc.txt", "config.json"}));
}

TEST_F(LegacyMove, ASettingsWriteDuringTheMoveComesAfterTheCopiedSettings) {
  make_earlier();
  // Declared outside the hook because the writer outlives it: joining inside would wait for a
  // thread that may itself be waiting for the lock held by the move.
  std::thread writer;
  LegacyMoveHooks hooks{.before_config = [&] {
    // A settings writer starts as the move is about to replace config.json. The move goes on once
    // the writer has either found the settings-file lock taken (it then waits for it) or, when
    // nothing holds the lock, written its key already.
    std::promise<void> reached;
    writer = std::thread([&] {
      // Tried from the writer's own thread, since calling try_lock on a std::mutex that the same
      // thread already holds is undefined.
      std::unique_lock probe(config_lock(), std::try_to_lock);
      if (!probe.owns_lock()) {
        // Signalled before the write, because set_config_key blocks until the move lets go of the
        // lock, and the move is waiting for this signal.
        reached.set_value();
        EXPECT_TRUE(set_config_key(data, "sync", Json{{"mode", "server"}}));
        return;
      }
      // The probe must be let go first, as set_config_key takes the same lock itself.
      probe.unlock();
      EXPECT_TRUE(set_config_key(data, "sync", Json{{"mode", "server"}}));
      reached.set_value();
    });
    reached.get_future().wait();
  }};
  auto moved = migrate_legacy_data(data, kNotRunning, hooks);
  ASSERT_TRUE(moved) << moved.error();
  // The write may still be under way when the move returns, so config.json is read only after the
  // join.
  writer.join();
  auto config = read_json_file(data / "config.json");
  ASSERT_TRUE(config);
  // Both keys must be there: sync was added to the copied settings. A write that came before the
  // replacement would have been lost, leaving lastVault alone.
  EXPECT_EQ(*config, (Json{{"lastVault", "/v"}, {"sync", {{"mode", "server"}}}}));
}

}  // namespace
}  // namespace orvik
