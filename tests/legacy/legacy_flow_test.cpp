// The move from the earlier version through the headless command runner, with the earlier
// application's name first owned on a session bus of the test's own, then released.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

#include "support/cmd_runner.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::cmd_line;
using testing::file_snapshot;
using testing::TempDir;
using testing::write_bytes;

// Returns void because the ASSERT macros need it. The parent folders are made first, as SQLite
// creates a file but not its directory.
void make_db(const fs::path& path, const char* sql) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_close(db);
}

// Uses the error_code forms, so a folder that does not exist gives an empty set instead of an
// exception.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

TEST(LegacyFlow, TheMoveWaitsForTheEarlierAppToQuitThenRunsOnce) {
  TempDir home;
  const fs::path data = home / "data" / "biz.orvik.archive";
  const fs::path earlier = home / "data" / "com.pelmorin.tavlen";
  // Tables and rows only: an index on the UNICASE collation is copied in the unit tests.
  make_db(earlier / "index-abc.sqlite",
          "CREATE TABLE notes(id TEXT, title TEXT); CREATE TABLE blob_text(sha TEXT, text TEXT);"
          "INSERT INTO notes VALUES ('a','A'),('b','B'),('c','C'); INSERT INTO blob_text VALUES ('s','1'),('t','2');");
  make_db(earlier / "sync-abc.sqlite", "CREATE TABLE kv(k TEXT, v TEXT);");
  write_bytes(earlier / "vault-key-abc.txt", std::string(64, 'b'));
  write_bytes(earlier / "config.json", R"({"lastVault": "/v"})");
  // Taken before the program first runs, so the comparison at the end covers the refused attempt
  // as well as the successful one.
  const auto earlier_before = file_snapshot(earlier);

  testing::PrivateBus bus;
  auto started = bus.start(home / "runtime");
  ASSERT_TRUE(started) << started.error();
  // The program is told through ORVIK_LEGACY_APP_ID which bus name stands for the earlier
  // application, so the test can own and release that name itself.
  const std::string name = "org.orvik.test.Earlier" + std::to_string(::getpid());
  const std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "ORVIK_LEGACY_APP_ID=" + name};
  // Ends right after "running": so that each expectation can add true or false and the two closing
  // braces.
  const std::string status_line = R"({"available":true,"legacyDir":")" + earlier.string() + R"(","lastVault":"/v","running":)";

  auto owner = std::make_unique<testing::BusNameOwner>();
  auto owned = owner->own(bus.address(), name);
  ASSERT_TRUE(owned) << owned.error();
  // Both commands go to one run, and raw holds one reply for each, in the order they were given.
  auto refused = testing::run_cmd_script(home, {cmd_line("legacy_status"), cmd_line("legacy_migrate")}, env);
  ASSERT_EQ(refused.raw.size(), 2u) << refused.err;
  EXPECT_EQ(refused.raw[0], R"({"ok":)" + status_line + "true}}");
  EXPECT_EQ(refused.raw[1],
            R"({"err":"Quit the previous ORVIK Archive first: it keeps syncing, and the copy would fall behind."})");
  // The data folder may exist after a refused move, so the check is by name: nothing of what the
  // move copies may be in it.
  for (const auto& n : names_in(data))
    EXPECT_FALSE(n.starts_with("index-") || n.starts_with("sync-") || n.starts_with("vault-key-") || n == "config.json")
        << n;

  owner.reset();  // the earlier application quits
  // The second legacy_migrate runs in the same process right after the first. By then the data
  // folder has an index and a config.json of its own, so it has to be refused.
  auto moved = testing::run_cmd_script(
      home, {cmd_line("legacy_status"), cmd_line("legacy_migrate"), cmd_line("legacy_migrate")}, env);
  ASSERT_EQ(moved.raw.size(), 3u) << moved.err;
  EXPECT_EQ(moved.raw[0], R"({"ok":)" + status_line + "false}}");
  // Row counts are reported for notes and blob_text; the sync database has neither table, which
  // leaves its rows object empty even though it was copied.
  EXPECT_EQ(moved.raw[1], R"({"ok":{"databases":[{"file":"index-abc.sqlite","rows":{"notes":3,"blob_text":2}},)"
                          R"({"file":"sync-abc.sqlite","rows":{}}],"files":["vault-key-abc.txt","config.json"],)"
                          R"("lastVault":"/v"}})");
  EXPECT_EQ(moved.raw[2], R"({"err":"Nothing to move: no previous version, or this app already has a vault."})");
  for (const char* file : {"index-abc.sqlite", "sync-abc.sqlite", "vault-key-abc.txt", "config.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((data / file).c_str(), &st), 0) << file;
    // The files may hold keys and notes, so only the owner may read and write them, whatever mode
    // the earlier files had.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  // Copies are written under a .part name first, and a completed move leaves none of them behind.
  for (const auto& n : names_in(data)) EXPECT_FALSE(n.ends_with(".part")) << n;
  EXPECT_EQ(file_snapshot(earlier), earlier_before);
}

}  // namespace
}  // namespace orvik
