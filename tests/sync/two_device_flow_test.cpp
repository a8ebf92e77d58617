// Two devices and the reference server on loopback, each an orvik-cmd child: what one device writes
// arrives on the other after a cycle on each, is found there, and is announced; edits on both sides
// keep the later device's version and a conflict copy of the other, which reaches the first.
#include <gtest/gtest.h>

#include <set>

#include "support/sync_devices.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Device;
using testing::SyncServer;
using testing::TwoDevices;

class SyncTwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devices.start();
    ASSERT_TRUE(started) << started.error();
    for (Device* d : {&devices.a(), &devices.b()}) {
      auto opened = d->open_vault();
      ASSERT_TRUE(opened) << opened.error();
    }
    // The first cycle after opening is not a full one: wait for it before writing anything.
    for (Device* d : {&devices.a(), &devices.b()}) ASSERT_TRUE(await_idle(*d, 0)) << d->stderr_text();
  }
  void TearDown() override {
    EXPECT_EQ(devices.a().finish(), 0);
    EXPECT_EQ(devices.b().finish(), 0);
  }

  static size_t count_events(const Device& d, const std::string& name) {
    size_t n = 0;
    for (const auto& e : d.events()) n += e["event"] == name ? 1 : 0;
    return n;
  }
  // Waits for an "idle" status after the first `after` status events.
  static bool await_idle(Device& d, size_t after) {
    return d.wait_for(
        [&] {
          size_t seen = 0;
          for (const auto& e : d.events()) {
            if (e["event"] != "sync-status") continue;
            if (seen++ >= after && e["payload"]["state"] == "idle") return true;
          }
          return false;
        },
        60s);
  }
  // sync_now, then waits (reading the device's lines) until `done` holds, asking for another cycle
  // every few seconds: writes wake cycles of their own, so one idle state proves nothing.
  bool sync_until(Device& d, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 6; ++attempt) {
      auto answer = d.command("sync_now");
      if (!answer || !answer->contains("ok")) return false;
      if (d.wait_for(done, 10s)) return true;
    }
    return false;
  }
  Json ok(Device& d, const std::string& name, const Json& args) {
    auto answer = d.command(name, args);
    EXPECT_TRUE(answer && answer->contains("ok")) << name << ": " << (answer ? answer->dump() : answer.error());
    return answer && answer->contains("ok") ? (*answer)["ok"] : Json();
  }
  std::vector<std::string> found(Device& d, const std::string& query) {
    std::vector<std::string> ids;
    for (const auto& item : ok(d, "search", {{"query", query}})["items"]) ids.push_back(item["id"]);
    return ids;
  }

  TwoDevices devices;
};

TEST_F(SyncTwoDevices, ANoteWithAnAttachmentArrivesAndBothEditsSurvive) {
  Device& a = devices.a();
  Device& b = devices.b();
  SyncServer& server = *devices.server();
  const std::string bytes = "attachment bytes of device a";
  ok(a, "blob_put", {{"bytes", base64_encode(bytes)}, {"mime", "application/octet-stream"}});
  const std::string name = sha256_hex(bytes);
  const std::string id = "flow-note-1";
  const std::string path = "notes/" + id.substr(0, 2) + "/" + id + "/note.json";
  Json note{{"id", id},
            {"title", "Zanzibar harbour"},
            {"doc",
             {{"type", "doc"},
              {"content",
               Json::array({{{"type", "paragraph"}, {"content", Json::array({{{"type", "text"}, {"text", "quokka"}}})}},
                            {{"type", "attachment"}, {"attrs", {{"blob", name}, {"name", "a.bin"}}}}})}}}};
  ok(a, "note_save", {{"note", note}});
  ASSERT_TRUE(sync_until(a, [&] { return server.file(TwoDevices::kToken, path).has_value(); })) << a.stderr_text();
  const size_t changed_before = count_events(b, "sync-changed");
  ASSERT_TRUE(sync_until(b, [&] { return fs::exists(b.vault_dir() / path); })) << b.stderr_text();
  EXPECT_TRUE(fs::exists(b.vault_dir() / "blobs" / name.substr(0, 2) / name));
  EXPECT_TRUE(b.wait_for([&] { return count_events(b, "sync-changed") > changed_before; }, 10s));
  EXPECT_EQ(ok(b, "note_get", {{"id", id}})["title"], "Zanzibar harbour");

  // Both edit the note. Whichever edit reaches the server second is kept as a conflict copy on
  // its device (writes wake cycles by themselves, so the order is the devices' own), and the copy
  // reaches the other device.
  Json from_a = ok(a, "note_get", {{"id", id}});
  from_a["title"] = "Edited on a";
  ok(a, "note_save", {{"note", from_a}});
  Json from_b = ok(b, "note_get", {{"id", id}});
  from_b["title"] = "Edited on b";
  ok(b, "note_save", {{"note", from_b}});
  auto copies = [&](Device& d) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator((d.vault_dir() / path).parent_path()))
      if (e.path().filename().string().find(".conflict-") != std::string::npos) out.push_back(e.path());
    return out;
  };
  for (int round = 0; round < 3 && (copies(a).size() != 1 || copies(b).size() != 1); ++round) {
    sync_until(a, [&] { return copies(a).size() == 1; });
    sync_until(b, [&] { return copies(b).size() == 1; });
  }
  ASSERT_EQ(copies(a).size(), 1u) << a.stderr_text();
  ASSERT_EQ(copies(b).size(), 1u) << b.stderr_text();
  EXPECT_EQ(testing::read_bytes(a.vault_dir() / path), testing::read_bytes(b.vault_dir() / path));
  const Json kept = parse_json_text(testing::read_bytes(a.vault_dir() / path)).value();
  const Json copy = parse_json_text(testing::read_bytes(copies(a)[0])).value();
  EXPECT_EQ((std::set<std::string>{kept["title"], copy["title"]}), (std::set<std::string>{"Edited on a", "Edited on b"}));
}

}  // namespace
}  // namespace orvik
