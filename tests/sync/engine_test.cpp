// Creating the sync engine of an open vault, its status object, and the stop sequence.
#include "sync/engine.hpp"
#include "sync/worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_state.hpp"
#include "commands/sync_control.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/vault_session.hpp"
#include "sync/db.hpp"
#include "vault/atomic_write.hpp"
#include "vault/journal.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates engines on one vault and one data folder, so that an engine made later in a test opens
// the same database as the earlier ones. The tests write recorded state with seed, create an
// engine and look at what it took over.
class SyncEngineCreation : public ::testing::Test {
 protected:
  SyncEngineCreation() {
    app = FakeShell().build_fake(AppBuilder{}, AppContext{}).value();
    // The database is opened inside this folder, so it has to exist before the first create or
    // seed.
    fs::create_directories(data_dir());
  }
  // The current engine is held outside the fixture, so it is cleared here even when a test ends
  // early; otherwise the next test would start with this one's engine.
  ~SyncEngineCreation() override { set_current_sync(nullptr); }

  SyncConfig settings(const std::string& url) {
    SyncConfig c;
    c.mode = "server";
    c.url = url;
    c.token = " tok \n";
    c.folder = f.vault().string();
    return c;
  }
  // On failure the error is reported and null returned, so callers check the pointer before they
  // go on.
  std::shared_ptr<SyncEngine> create(const SyncConfig& c) {
    auto engine = new_sync_engine(f.session, data_dir(), c, nullptr, *app);
    EXPECT_TRUE(engine) << engine.error();
    return engine ? *engine : nullptr;
  }
  fs::path data_dir() const { return f.dir / "data"; }
  // The name comes from the vault's id, so this has to be built from the same folder string as the
  // settings for seed and the engine to meet in one file.
  fs::path db_path() const { return data_dir() / ("sync-" + vault_id(f.vault().string()) + ".sqlite"); }
  // Writes kv values and a row of each table, through a connection of the test's own.
  void seed(const std::vector<std::pair<std::string, std::string>>& kv) {
    auto db = open_sync_db(db_path().string()).value();
    for (const auto& [k, v] : kv) ASSERT_TRUE(sync_kv_set(db, k, v));
    ASSERT_TRUE(known_put(db, "tags/a.json", std::string(64, 'a'), 1, 1, std::nullopt));
    // Replacing instead of plainly inserting lets a test seed the same database several times, as
    // the loops over recorded values do.
    ASSERT_TRUE(db.exec("INSERT OR REPLACE INTO catalog(id) VALUES('n1')"));
  }
  // The table name is pasted into the statement, which is fine for the fixed names the tests pass
  // in.
  int64_t rows(const std::string& table) {
    auto db = open_sync_db(db_path().string()).value();
    return db.query_int64("SELECT count(*) FROM " + table).value();
  }

  orvik::testing::VaultFixture f;
  std::unique_ptr<FakeApp> app;
};

TEST_F(SyncEngineCreation, AFirstOpenRecordsTheServerAndStartsFromNothing) {
  // The spaces and the extra slashes have to be gone before the address is recorded, because a
  // later start compares against the recorded text to tell whether the server is still the same.
  auto engine = create(settings(" http://127.0.0.1:9/// "));
  ASSERT_TRUE(engine);
  {
    std::lock_guard lock(engine->db_mutex);
    EXPECT_EQ(sync_kv_get(engine->db, "server"), "http://127.0.0.1:9");
  }
  EXPECT_EQ(engine->cursor.load(), 0);
  EXPECT_EQ(engine->client->base_url(), "http://127.0.0.1:9");
  EXPECT_TRUE(engine->client->loopback());
  EXPECT_EQ(engine->device_label, "mac");
  EXPECT_EQ(engine->worker_count, 16u);
  EXPECT_FALSE(engine->icloud);
  EXPECT_EQ(engine->keyfile_copy_path,
            vault_keyfile_copy_path(data_dir(), settings("http://127.0.0.1:9"), f.vault().string()));
  EXPECT_EQ(f.session->sync_db(), db_path());
  // Compares the whole text, so field order and the nulls count as well: a field that is added,
  // renamed or moved has to be changed here too.
  EXPECT_EQ(sync_status_json(status_snapshot(*engine)).dump(),
            R"({"state":"starting","pending":0,"lastSync":null,"error":null,"seq":0,"rejected":[],)"
            R"("conflicts":0,"encrypted":false,"locked":false,"migration":null,"stage":null,"stuck":0,)"
            R"("toOsync":null,"toOsyncSpace":null,"toOsyncHeld":null})");
}

// The recorded state belongs to one server. The first engine has the same address apart from
// slashes and takes over cursor 41, the pause and the migration; the second has another address
// and begins at 0 with empty tables.
TEST_F(SyncEngineCreation, AnotherServerThrowsTheRecordedStateAwayAddedSlashesDoNot) {
  seed({{"server", "https://s.example"}, {"cursor", "41"}, {"paused", "1"}, {"migrate", "running"}});
  auto same = create(settings("https://s.example///"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->cursor.load(), 41);
  EXPECT_TRUE(same->paused.load());
  EXPECT_TRUE(same->migration_running.load());
  EXPECT_EQ(rows("known"), 1);
  EXPECT_EQ(rows("catalog"), 1);

  auto other = create(settings("https://other.example"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->cursor.load(), 0);
  EXPECT_FALSE(other->paused.load());
  EXPECT_EQ(rows("known"), 0);
  EXPECT_EQ(rows("catalog"), 0);
  // Four values were seeded and one row is left, so the old cursor, pause and migration are not
  // merely ignored but removed.
  EXPECT_EQ(rows("kv"), 1);
}

TEST_F(SyncEngineCreation, RecordedValuesAndTheDeviceLabel) {
  struct Cursor {
    const char* text;
    int64_t value;
  };
  // The whole text has to be a number that fits. "12a" gives 0 and not 12, and
  // 9223372036854775808, one more than the largest int64_t, gives 0 instead of being cut to the
  // limit.
  for (const Cursor& c : {Cursor{"-12", -12}, Cursor{"+7", 7}, Cursor{"12a", 0}, Cursor{"9223372036854775808", 0},
                          Cursor{"", 0}}) {
    seed({{"server", "https://s.example"}, {"cursor", c.text}});
    EXPECT_EQ(create(settings("https://s.example"))->cursor.load(), c.value) << c.text;
  }
  // Nothing but the exact text "1" means paused; "true" and a "1" with a space before it do not.
  for (const char* paused : {"true", "0", " 1"}) {
    seed({{"server", "https://s.example"}, {"paused", paused}});
    EXPECT_FALSE(create(settings("https://s.example"))->paused.load()) << paused;
  }

  struct Label {
    std::string device;
    std::string label;
  };
  // Spaces, hyphens and non-ASCII letters are dropped, while ASCII letters, digits and the
  // underscore stay, so the Cyrillic name keeps just "_1". Forty characters are cut to 32, and a
  // name with nothing left becomes "mac".
  const Label labels[] = {
      {"Office Mac-2", "OfficeMac2"},
      {"-- !! --", "mac"},
      {"", "mac"},
      {std::string(40, 'a'), std::string(32, 'a')},
      {"ноутбук_1", "_1"},
  };
  for (const auto& l : labels) EXPECT_EQ(sync_device_label(l.device), l.label) << l.device;

  // The mode decides the number of workers: 64 for webdav against the 16 expected for server mode
  // in the first test.
  SyncConfig webdav = settings("https://s.example");
  webdav.mode = "webdav";
  EXPECT_EQ(create(webdav)->worker_count, 64u);
  SyncConfig icloud = settings("https://s.example");
  icloud.mode = "icloud";
  EXPECT_TRUE(create(icloud)->icloud);
  auto remote = create(settings("https://s.example"));
  EXPECT_FALSE(remote->client->loopback());
}

TEST_F(SyncEngineCreation, AnUnopenableDatabaseCreatesNoEngine) {
  // A folder in the place of the database file makes opening it fail. The error has to come back
  // as a value that names the path, with no engine created.
  fs::create_directories(db_path());
  auto engine = new_sync_engine(f.session, data_dir(), settings("https://s.example"), nullptr, *app);
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().starts_with("opening " + db_path().string())) << engine.error();
}

// Settings written before plain http to other computers was refused: no engine, nothing opened,
// whichever mode they were saved with.
TEST_F(SyncEngineCreation, APlainHttpAddressOfAnotherComputerCreatesNoEngine) {
  for (const char* mode : {"server", "webdav"}) {
    SyncConfig c = settings(" http://s.example:80/ ");
    c.mode = mode;
    auto engine = new_sync_engine(f.session, data_dir(), c, nullptr, *app);
    ASSERT_FALSE(engine) << mode;
    EXPECT_EQ(engine.error(), "server address http://s.example:80/: plain http is only allowed to this computer "
                              "(localhost, 127.0.0.0/8, ::1); use an https:// address");
    // The missing file shows that the address is checked before the database is opened, and the
    // session has no sync database set either.
    EXPECT_FALSE(fs::exists(db_path()));
    EXPECT_EQ(f.session->sync_db(), std::nullopt);
  }
}

// Follows a running engine through the stop and watches the journal of changed paths on both sides
// of it.
TEST_F(SyncEngineCreation, TheStopSequenceEmptiesTheSlotAndStopsJournalling) {
  auto state = std::make_shared<AppState>(data_dir(), f.dir / "cache");
  auto engine = create(settings("https://s.example"));
  // The engine is now reachable from two places, the current slot and the app state, as it is when
  // sync runs; stopping has to let go of both.
  set_current_sync(engine);
  {
    std::lock_guard lock(state->sync_mutex);
    state->sync = engine;
  }
  ASSERT_TRUE(write_file_atomic(f.vault() / "tags" / "before.json", "{}"));
  EXPECT_EQ(changed_path_count(), 1u);
  EXPECT_TRUE(sync_status(*state).is_object());

  stop_running_sync(*state);
  EXPECT_TRUE(sync_status(*state).is_null());
  // With the slot empty, commands that need an engine get this message instead of a null handle.
  EXPECT_EQ(sync_handle_or_off(*state).error(), "sync with the server is off");
  EXPECT_TRUE(engine->stop.load());
  EXPECT_FALSE(f.session->sync_db().has_value());
  EXPECT_EQ(changed_path_count(), 0u);  // what was recorded before the stop is discarded
  ASSERT_TRUE(write_file_atomic(f.vault() / "tags" / "after.json", "{}"));
  EXPECT_EQ(changed_path_count(), 0u);  // and nothing after it is recorded

  // A stopped engine's worker ends on its own.
  std::thread worker([engine] { sync_worker_loop(engine); });
  worker.join();

  // Stopping with no engine running changes nothing.
  stop_running_sync(*state);
  set_current_sync(nullptr);
  set_current_sync(nullptr);
}

// The registry does not keep engines alive, and ended ones are removed when the next one
// registers: two are added, both end, and adding the third leaves one more than before.
TEST_F(SyncEngineCreation, RegisteringPrunesEndedEngines) {
  auto first = std::make_shared<SyncEngine>();
  auto second = std::make_shared<SyncEngine>();
  auto third = std::make_shared<SyncEngine>();
  // The registry is shared by the process, so the expectations are relative to whatever other
  // tests left in it.
  const size_t before = registered_sync_engine_count();
  register_sync_engine(first);
  register_sync_engine(second);
  EXPECT_EQ(registered_sync_engine_count(), before + 2);
  first.reset();
  second.reset();
  register_sync_engine(third);
  EXPECT_EQ(registered_sync_engine_count(), before + 1);
}

TEST_F(SyncEngineCreation, WakingSetsTheRequestsTheWorkerTakes) {
  // No worker thread is started here, so the requests stay set for the test to read instead of
  // being taken.
  auto engine = create(settings("https://s.example"));
  wake_sync_worker(*engine, false);
  {
    std::lock_guard lock(engine->wake_mutex);
    EXPECT_TRUE(engine->woken);
    EXPECT_FALSE(engine->full_requested);
  }
  wake_sync_worker(*engine, true);
  wake_sync_worker(*engine, false);  // a later plain wake keeps the full request
  std::lock_guard lock(engine->wake_mutex);
  EXPECT_TRUE(engine->full_requested);
}

}  // namespace
}  // namespace orvik
