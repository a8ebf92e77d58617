#include "support/held_database.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/sqlite.hpp"

namespace orvik::testing {
namespace {

std::atomic<int> busy_sleeps{0};
sqlite3_vfs* base_vfs = nullptr;

int counting_sleep(sqlite3_vfs*, int microseconds) {
  busy_sleeps.fetch_add(1);
  return base_vfs->xSleep(base_vfs, microseconds);
}

// The default VFS with its sleep counted, for as long as it lives.
class CountingVfs {
 public:
  CountingVfs() {
    base_vfs = sqlite3_vfs_find(nullptr);
    vfs_ = *base_vfs;
    vfs_.zName = "orvik-test-counting-sleeps";
    vfs_.xSleep = counting_sleep;
    busy_sleeps.store(0);
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~CountingVfs() { sqlite3_vfs_unregister(&vfs_); }
  CountingVfs(const CountingVfs&) = delete;
  CountingVfs& operator=(const CountingVfs&) = delete;

 private:
  sqlite3_vfs vfs_{};
};

}  // namespace

HeldOpen open_while_held(const std::filesystem::path& path, const std::function<std::expected<void, std::string>()>& open) {
  HeldOpen out;
  CountingVfs vfs;
  {
    // A file in the rollback journal's mode under an exclusive lock keeps every other connection
    // from reading it, and so from switching it to WAL.
    auto holder = SqliteConnection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!holder) {
      out.result = std::unexpected("holder: " + holder.error().message);
      return out;
    }
    if (auto held = holder->exec("CREATE TABLE held(x); BEGIN EXCLUSIVE; INSERT INTO held VALUES(1);"); !held) {
      out.result = std::unexpected("holder: " + held.error().message);
      return out;
    }
    std::atomic<bool> ended{false};
    std::thread opener([&] {
      out.result = open();
      ended.store(true);
    });
    // A bound for two loaded cores; the open reaches the busy handler in milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (busy_sleeps.load() == 0 && !ended.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    out.waited = busy_sleeps.load() > 0;
    (void)holder->exec("COMMIT");
    opener.join();
  }
  return out;
}

}  // namespace orvik::testing
