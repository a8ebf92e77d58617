// An engine of a test vault against an in-process reference server, with a hand-moved clock, the
// events it emits collected, its diagnostic lines collected on demand, and its transfer steps
// scriptable.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/vault_session.hpp"
#include "sync/db.hpp"
#include "sync/engine.hpp"
#include "sync/paths.hpp"
#include "tools/sync_server.hpp"
#include "util/diag.hpp"

namespace orvik::testing {

inline constexpr const char* kEngineToken = "token-a";

// "notes/<first two characters>/<id>/note.json".
inline std::string note_path(const std::string& id) { return "notes/" + id.substr(0, 2) + "/" + id + "/note.json"; }

class EngineFixture {
 public:
  EngineFixture() {
    app = FakeShell().build_fake(AppBuilder{}, AppContext{}).value();
    std::filesystem::create_directories(data_dir());
  }
  ~EngineFixture() {
    if (capturing_lines_) set_diag_sink(nullptr);
    if (engine) stop_sync(*engine);
    for (auto& t : threads) t.join();
    set_current_sync(nullptr);
  }

  std::filesystem::path data_dir() const { return f.dir / "data"; }

  // Starts the in-process server (hold of /v1/wait `hold_ms`).
  void start_server(int hold_ms = 300) {
    SyncServerOptions options;
    options.hold_cap_ms = hold_ms;
    server = std::make_unique<SyncServer>(options);
    ASSERT_TRUE(server->start());
  }

  SyncConfig settings(const std::string& url, const std::string& mode = "server") const {
    SyncConfig c;
    c.mode = mode;
    c.url = url;
    c.token = kEngineToken;
    c.folder = f.vault().string();
    return c;
  }

  // Creates the engine for `url` with the key store given (none: no key on this device) and
  // collects its events.
  void create(const std::string& url, std::shared_ptr<VaultKeyStore> store = nullptr, const std::string& mode = "server") {
    auto made = new_sync_engine(f.session, data_dir(), settings(url, mode), std::move(store), *app);
    ASSERT_TRUE(made) << made.error();
    engine = *made;
    engine->emit = [this](std::string name, OrderedJson payload) {
      std::lock_guard lock(events_mutex);
      events.push_back({std::move(name), std::move(payload)});
    };
  }

  // The server, an engine for it without a vault key, and the diagnostic lines collected.
  void start_engine() {
    start_server();
    create(server->base_url());
    capture_diag_lines();
  }

  // Collects the diagnostic lines written from now on, until the fixture ends.
  void capture_diag_lines() {
    capturing_lines_ = true;
    set_diag_sink([this](std::string_view line, bool) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
  }
  // The lines collected since the last call.
  std::vector<std::string> taken_lines() {
    std::lock_guard lock(lines_mutex_);
    return std::exchange(lines_, {});
  }
  // How many collected lines (not yet taken) end with `tail`.
  size_t lines_ending(std::string_view tail) {
    std::lock_guard lock(lines_mutex_);
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.ends_with(tail); }));
  }

  // Stores a file on the server directly, as another device would have sent it.
  void seed(const std::string& path, const std::string& bytes) { server->seed_file(kEngineToken, path, bytes); }
  std::filesystem::path vault_file(const std::string& rel) const { return f.vault() / rel; }
  std::optional<KnownEntry> known(const std::string& path) {
    std::lock_guard lock(engine->db_mutex);
    return known_entry(engine->db, path);
  }

  // Payloads of the events called `name`, in order.
  std::vector<OrderedJson> events_named(const std::string& name) {
    std::lock_guard lock(events_mutex);
    std::vector<OrderedJson> out;
    for (const auto& [n, payload] : events)
      if (n == name) out.push_back(payload);
    return out;
  }
  std::vector<OrderedJson> status_events() { return events_named("sync-status"); }

  // Polls `condition` every few milliseconds for at most 60 s of real time (a bound for two loaded
  // cores; the conditions waited for come in milliseconds on an idle machine).
  static bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  VaultFixture f;
  std::unique_ptr<FakeApp> app;
  std::unique_ptr<SyncServer> server;
  std::shared_ptr<SyncEngine> engine;
  std::vector<std::thread> threads;
  std::mutex events_mutex;
  std::vector<std::pair<std::string, OrderedJson>> events;

 private:
  bool capturing_lines_ = false;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

}  // namespace orvik::testing

// What the engine tests name without qualification.
namespace orvik {
namespace fs = std::filesystem;
using testing::kEngineToken;
using testing::note_path;
using testing::read_bytes;
using testing::write_bytes;
}  // namespace orvik
