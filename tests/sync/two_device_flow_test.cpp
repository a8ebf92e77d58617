// Two devices and the reference server on loopback, each an orvik-cmd child: what one device writes
// arrives on the other after a cycle on each, is found there, and is announced; edits on both sides
// keep the later device's version and a conflict copy of the other, which reaches the first.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "crypto/key_file.hpp"
#include "crypto/sealed.hpp"
#include "support/sync_devices.hpp"
#include "support/temp_dir.hpp"
#include "sync/cat_row.hpp"
#include "sync/db.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"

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

namespace orvik {
namespace {

std::filesystem::path sync_db_of(const testing::Device& d) {
  return d.data_dir() / ("sync-" + sha1_hex(d.vault_dir().string()).substr(0, 12) + ".sqlite");
}

Json text_note(const std::string& id, const std::string& title, const std::string& word,
               const std::optional<std::string>& notebook = std::nullopt) {
  Json note{{"id", id},
            {"title", title},
            {"doc",
             {{"type", "doc"},
              {"content",
               Json::array({{{"type", "paragraph"}, {"content", Json::array({{{"type", "text"}, {"text", word}}})}}})}}}};
  if (notebook) note["notebook"] = *notebook;
  return note;
}

// The ids of the catalog table of a device's sync database (read beside the running device).
std::vector<std::string> catalog_ids(const testing::Device& d) {
  std::vector<std::string> ids;
  auto db = open_sync_db(sync_db_of(d).string());
  if (!db) return ids;
  auto stmt = db->prepare("SELECT id FROM catalog ORDER BY id");
  while (stmt && stmt->step().value_or(false)) ids.push_back(stmt->column_text(0).value_or(""));
  return ids;
}

TEST_F(SyncTwoDevices, ThePlainServersCatalogFeedListsNotesOfACatalogNotebookAsRemoteNotes) {
  Device& a = devices.a();
  Device& b = devices.b();
  SyncServer& server = *devices.server();
  {
    auto db = open_sync_db(sync_db_of(b).string());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("INSERT OR REPLACE INTO nb_mode(notebook, mode) VALUES('far-nb', 'catalog')"));
  }
  ok(a, "note_save", {{"note", text_note("far-note", "Lighthouse", "zebrafinch", "far-nb")}});
  const std::string path = "notes/fa/far-note/note.json";
  ASSERT_TRUE(sync_until(a, [&] { return server.file(TwoDevices::kToken, path).has_value(); })) << a.stderr_text();

  ASSERT_TRUE(sync_until(b, [&] { return catalog_ids(b) == std::vector<std::string>{"far-note"}; })) << b.stderr_text();
  // The row reaches the index right after the sync database; the search finds it as remote.
  Json items;
  for (int i = 0; i < 100 && items.empty(); ++i) {
    items = ok(b, "search", {{"query", "zebrafinch"}})["items"];
    if (items.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(items.size(), 1u) << b.stderr_text();
  EXPECT_EQ(items[0]["id"], "far-note");
  EXPECT_EQ(items[0]["title"], "Lighthouse");
  EXPECT_EQ(items[0]["remote"], true);
  EXPECT_FALSE(fs::exists(b.vault_dir() / path));
}

class SyncTwoDevicesEncrypted : public SyncTwoDevices {
 protected:
  void SetUp() override {
    auto started = devices.start();
    ASSERT_TRUE(started) << started.error();
    devices.server()->seed_file(TwoDevices::kToken, "keys/vault-key.json",
                                crypto::create_vault_key_file("pw", key).value().dump(2));
    for (Device* d : {&devices.a(), &devices.b()}) {
      const std::string id = sha256_hex(devices.base_url() + "|" + d->vault_dir().string()).substr(0, 12);
      testing::write_bytes(d->data_dir() / ("vault-key-" + id + ".txt"), to_hex(key.view()) + "\n");
      auto opened = d->open_vault();
      ASSERT_TRUE(opened) << opened.error();
    }
    for (Device* d : {&devices.a(), &devices.b()}) ASSERT_TRUE(await_idle(*d, 0)) << d->stderr_text();
  }

  SecureBytes key{std::string(32, 'v')};
};

TEST_F(SyncTwoDevicesEncrypted, SealedCatalogFilesOfOneDeviceAreAppliedByTheOtherAndForeignOnesSkipped) {
  Device& a = devices.a();
  Device& b = devices.b();
  SyncServer& server = *devices.server();
  const SecureBytes other_key(std::string(32, 'o'));
  const std::string foreign = "catalog/foreign-note.json";
  server.seed_file(TwoDevices::kToken, foreign,
                   crypto::seal_with_random_nonce(
                       other_key, catalog_file_text(CatRow{.id = "foreign-note", .title = "Not ours"}).value(), foreign));

  ok(a, "note_save", {{"note", text_note("sealed-note", "Lantern", "okapi")}});
  const std::string catalog = "catalog/sealed-note.json";
  ASSERT_TRUE(sync_until(a, [&] { return server.file(TwoDevices::kToken, catalog).has_value(); })) << a.stderr_text();
  const std::string sealed = *server.file(TwoDevices::kToken, catalog);
  auto plain = crypto::open_sealed(key, sealed, catalog);
  ASSERT_TRUE(plain) << plain.error();
  auto row = parse_cat_row(plain->view());
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->title, "Lantern");
  EXPECT_EQ(row->snippet, "okapi");

  ASSERT_TRUE(sync_until(b, [&] {
    auto ids = catalog_ids(b);
    return std::find(ids.begin(), ids.end(), "sealed-note") != ids.end();
  })) << b.stderr_text();
  EXPECT_EQ(catalog_ids(b), std::vector<std::string>{"sealed-note"});
  const std::string err = b.stderr_text();
  const std::string line = "[sync] " + foreign + ": not a catalog row of this vault, skipped";
  EXPECT_NE(err.find(line), std::string::npos) << err;
}

}  // namespace
}  // namespace orvik
