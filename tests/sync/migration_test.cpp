// The move of a plain server to encryption: its progress and estimate, and when it is complete.
#include "sync/migration.hpp"

#include <gtest/gtest.h>

#include "sync/db.hpp"
#include "sync/sync_engine_support.hpp"
#include "util/diag.hpp"

namespace orvik {
namespace {

class SyncMigration : public ::testing::Test, public testing::EngineFixture {
 protected:
  void SetUp() override {
    start_server();
    create(server->base_url());
    engine->clock = clock;
    engine->migration_running = true;
  }
  void progress(int64_t files, int64_t files_done, int64_t bytes, int64_t bytes_done, bool started = true) {
    {
      std::lock_guard lock(engine->migration_mutex);
      engine->migration = SyncMigrationProgress{files, files_done, bytes, bytes_done, std::nullopt, false, false};
    }
    std::lock_guard lock(engine->migration_start_mutex);
    if (started) engine->migration_start_ms = clock->steady_ms();
    engine->migration_start_bytes_done = bytes_done;
  }
  SyncMigrationProgress shown() {
    std::lock_guard lock(engine->migration_mutex);
    return *engine->migration;
  }
  void sealed_row(const std::string& path, bool enc = true) {
    write_bytes(f.vault() / path, "{}");
    std::lock_guard lock(engine->db_mutex);
    ASSERT_TRUE(known_put(engine->db, path, std::string(64, 'a'), 1, 2,
                          enc ? std::optional<std::string>(std::string(64, 'b')) : std::nullopt));
  }
  void catalog_row(const std::string& id) {
    std::lock_guard lock(engine->db_mutex);
    ASSERT_TRUE(srv_set(engine->db, "catalog/" + id + ".json", std::string(64, 'c')));
  }
  void refuse(const std::string& path) {
    std::lock_guard lock(engine->rejected_mutex);
    engine->rejected[path] = {1, 1, "no"};
  }
  std::optional<std::string> kv_migrate() {
    std::lock_guard lock(engine->db_mutex);
    return sync_kv_get(engine->db, "migrate");
  }

  std::shared_ptr<ManualSyncClock> clock = std::make_shared<ManualSyncClock>();
};

TEST_F(SyncMigration, ProgressNeverPassesItsTotals) {
  progress(2, 1, 100, 90);
  advance_migration_progress(*engine, 50);
  advance_migration_progress(*engine, 50);
  EXPECT_EQ(shown().files_done, 2);
  EXPECT_EQ(shown().bytes_done, 100);

  // Without a progress record nothing is made up.
  {
    std::lock_guard lock(engine->migration_mutex);
    engine->migration.reset();
  }
  advance_migration_progress(*engine, 5);
  std::lock_guard lock(engine->migration_mutex);
  EXPECT_FALSE(engine->migration.has_value());
}

TEST_F(SyncMigration, TheEstimateWaitsForThreeSecondsAndAByteMoved) {
  progress(10, 0, 1000, 0);
  advance_migration_progress(*engine, 100);
  EXPECT_EQ(shown().eta_sec, std::nullopt);
  clock->advance(3000);
  advance_migration_progress(*engine, 100);
  EXPECT_EQ(shown().eta_sec, std::nullopt);  // not more than 3 s yet
  clock->advance(1000);
  advance_migration_progress(*engine, 100);
  // 300 bytes in 4 s: 700 left at 75 a second is 9.33 s, rounded up.
  EXPECT_EQ(shown().eta_sec, 10);

  // Nothing moved since the start: no estimate however long it has been.
  progress(10, 3, 1000, 300);
  clock->advance(60000);
  advance_migration_progress(*engine, 0);
  EXPECT_EQ(shown().eta_sec, std::nullopt);

  // No start instant yet (no full push of the move so far): no estimate.
  progress(10, 3, 1000, 300, false);
  {
    std::lock_guard lock(engine->migration_start_mutex);
    engine->migration_start_ms.reset();
  }
  clock->advance(60000);
  advance_migration_progress(*engine, 100);
  EXPECT_EQ(shown().eta_sec, std::nullopt);
}

TEST_F(SyncMigration, TheMoveCompletesOnlyWhenEverythingIsSealedAndVerified) {
  std::vector<std::string> lines;
  set_diag_sink([&](std::string_view line, bool) { lines.emplace_back(line); });
  progress(3, 1, 30, 10);
  const std::vector<std::string> candidates = {"notes/ab/abc/note.json", "tags/t.json", "settings/telegram.json",
                                               "tags/gone-here.json"};
  sealed_row("notes/ab/abc/note.json");
  sealed_row("tags/t.json", false);
  sealed_row("settings/telegram.json");

  // A plaintext row keeps the move running.
  ASSERT_TRUE(finish_encryption_move(*engine, candidates));
  EXPECT_TRUE(engine->migration_running.load());
  sealed_row("tags/t.json");

  // So does a note whose catalog file was never written.
  ASSERT_TRUE(finish_encryption_move(*engine, candidates));
  EXPECT_TRUE(engine->migration_running.load());
  catalog_row("abc");

  // And any refused file outside settings/.
  refuse("tags/t.json");
  refuse("settings/telegram.json");
  ASSERT_TRUE(finish_encryption_move(*engine, candidates));
  EXPECT_TRUE(engine->migration_running.load());
  EXPECT_EQ(kv_migrate(), std::nullopt);
  EXPECT_TRUE(lines.empty());

  // A refusal under settings/ does not hold it.
  {
    std::lock_guard lock(engine->rejected_mutex);
    engine->rejected.erase("tags/t.json");
  }
  ASSERT_TRUE(finish_encryption_move(*engine, candidates));
  set_diag_sink(nullptr);
  EXPECT_FALSE(engine->migration_running.load());
  EXPECT_EQ(kv_migrate(), "done");
  const SyncMigrationProgress done = shown();
  EXPECT_TRUE(done.done);
  EXPECT_EQ(done.files_done, 3);
  EXPECT_EQ(done.bytes_done, 30);
  EXPECT_EQ(done.eta_sec, 0);
  EXPECT_EQ(lines, std::vector<std::string>{"[sync] encryption: every file is on the server encrypted and verified"});
}

}  // namespace
}  // namespace orvik
