// Two devices and the reference server on loopback, each an orvik-cmd child: what one device writes
// arrives on the other after a cycle on each, is found there, and is announced; edits on both sides
// keep the later device's version and a conflict copy of the other, which reaches the first.
#include <gtest/gtest.h>

#include "support/sync_devices.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Device;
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
  // sync_now, then the idle state of that cycle.
  void sync(Device& d) {
    const size_t before = count_events(d, "sync-status");
    auto answer = d.command("sync_now");
    ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : answer.error());
    ASSERT_TRUE(await_idle(d, before)) << d.stderr_text();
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
  const std::string bytes = "attachment bytes of device a";
  const Json blob = ok(a, "blob_put", {{"bytes", base64_encode(bytes)}, {"mime", "application/octet-stream"}});
  const std::string name = sha256_hex(bytes);
  const std::string id = "flow-note-1";
  Json note{{"id", id},
            {"title", "Zanzibar harbour"},
            {"doc",
             {{"type", "doc"},
              {"content",
               Json::array({{{"type", "paragraph"}, {"content", Json::array({{{"type", "text"}, {"text", "quokka"}}})}},
                            {{"type", "attachment"}, {"attrs", {{"blob", name}, {"name", "a.bin"}}}}})}}}};
  ok(a, "note_save", {{"note", note}});
  sync(a);
  const size_t changed_before = count_events(b, "sync-changed");
  sync(b);

  const fs::path b_note = b.vault_dir() / "notes" / id.substr(0, 2) / id / "note.json";
  ASSERT_TRUE(fs::exists(b_note)) << "a: " << a.stderr_text() << "\nb: " << b.stderr_text() << "\nserver: "
                                  << devices.server()->counts_json().dump();
  EXPECT_TRUE(fs::exists(b.vault_dir() / "blobs" / name.substr(0, 2) / name));
  EXPECT_EQ(found(b, "quokka"), std::vector<std::string>{id});
  EXPECT_GT(count_events(b, "sync-changed"), changed_before);

  // Both edit the note; b syncs last and keeps its own edit beside a's version, which then
  // reaches a.
  Json from_a = ok(a, "note_get", {{"id", id}});
  from_a["title"] = "Edited on a";
  ok(a, "note_save", {{"note", from_a}});
  Json from_b = ok(b, "note_get", {{"id", id}});
  from_b["title"] = "Edited on b";
  ok(b, "note_save", {{"note", from_b}});
  sync(a);
  sync(b);
  sync(a);
  size_t copies_on_a = 0;
  for (const auto& e : fs::directory_iterator(a.vault_dir() / "notes" / id.substr(0, 2) / id))
    copies_on_a += e.path().filename().string().find(".conflict-") != std::string::npos ? 1 : 0;
  EXPECT_EQ(copies_on_a, 1u) << a.stderr_text();
}

}  // namespace
}  // namespace orvik
