// Two devices and the reference server on loopback, each an orvik-cmd child: the second device
// puts a notebook into catalog mode, so its unchanged notes leave the device while an edited one
// stays; single notes come back on demand; and emptying the Trash fetches a note held only as a
// catalog entry before deleting it everywhere.
#include <gtest/gtest.h>

#include <map>

#include "support/sync_devices.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Device;
using testing::SyncServer;
using testing::TwoDevices;

std::string note_rel(const std::string& id) { return "notes/" + id.substr(0, 2) + "/" + id + "/note.json"; }
std::string blob_rel(const std::string& name) { return "blobs/" + name.substr(0, 2) + "/" + name; }

class CatalogModeFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devices.start();
    ASSERT_TRUE(started) << started.error();
    for (Device* d : {&devices.a(), &devices.b()}) {
      auto opened = d->open_vault();
      ASSERT_TRUE(opened) << opened.error();
    }
  }
  void TearDown() override {
    EXPECT_EQ(devices.a().finish(), 0);
    EXPECT_EQ(devices.b().finish(), 0);
  }

  std::expected<Json, std::string> call(Device& d, const std::string& name, const Json& args = Json::object()) {
    auto answer = d.command(name, args);
    if (!answer) return std::unexpected(answer.error());
    if (answer->contains("err")) return std::unexpected((*answer)["err"].get<std::string>());
    return (*answer)["ok"];
  }
  std::string err(Device& d, const std::string& name, const Json& args) {
    auto answer = call(d, name, args);
    EXPECT_FALSE(answer) << name << ": " << (answer ? answer->dump() : "");
    return answer ? "<no error>" : answer.error();
  }
  Json ok(Device& d, const std::string& name, const Json& args = Json::object()) {
    auto answer = call(d, name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error();
    return answer.value_or(Json());
  }
  // sync_now, then reads the device's lines until `done` holds, asking again every few seconds.
  static bool sync_until(Device& d, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 6; ++attempt) {
      auto answer = d.command("sync_now");
      if (!answer || !answer->contains("ok")) return false;
      if (d.wait_for(done, 10s)) return true;
    }
    return false;
  }
  TwoDevices devices;
};

TEST_F(CatalogModeFlow, CatalogModeRemovesUnchangedNotesAndSingleNotesComeBackOnDemand) {
  Device& a = devices.a();
  Device& b = devices.b();
  SyncServer& server = *devices.server();
  const std::string bytes = "map of the old town";
  const std::string name = sha256_hex(bytes);
  ok(a, "blob_put", {{"bytes", base64_encode(bytes)}, {"mime", "application/octet-stream"}});
  auto save = [&](const std::string& id, const std::string& notebook, const Json& content) {
    ok(a, "note_save", {{"note", {{"id", id},
                                  {"title", "Title of " + id},
                                  {"notebook", notebook},
                                  {"doc", {{"type", "doc"}, {"content", content}}}}}});
  };
  save("trip-1", "nb-travel", Json::array({{{"type", "attachment"}, {"attrs", {{"blob", name}, {"name", "map.bin"}}}}}));
  save("trip-2", "nb-travel", Json::array());
  save("trip-3", "nb-travel", Json::array());
  save("home-1", "nb-home", Json::array());
  const std::vector<std::string> ids = {"trip-1", "trip-2", "trip-3", "home-1"};
  auto all_there = [&](const std::function<bool(const std::string&)>& has) {
    if (!has(blob_rel(name))) return false;
    for (const auto& id : ids)
      if (!has(note_rel(id))) return false;
    return true;
  };
  ASSERT_TRUE(sync_until(a, [&] { return all_there([&](const std::string& p) { return server.file(TwoDevices::kToken, p).has_value(); }); }))
      << a.stderr_text();
  ASSERT_TRUE(sync_until(b, [&] { return all_there([&](const std::string& p) { return fs::exists(b.vault_dir() / p); }); }))
      << b.stderr_text();
  ASSERT_TRUE(testing::settle_sync(b)) << b.stderr_text();

  // An edit the server has not seen: written behind the program's back, and the server fails its
  // upload for now, so a cycle that comes meanwhile (a full one compares every file) cannot send it.
  server.add_fault(testing::refused_uploads("*trip-3*"));
  const fs::path edited = b.vault_dir() / note_rel("trip-3");
  Json trip3 = parse_json_text(testing::read_bytes(edited)).value();
  trip3["title"] = "Edited on b";
  testing::write_bytes(edited, trip3.dump(2));

  EXPECT_EQ(ok(b, "sync_notebook_mode_set", {{"notebook", "nb-travel"}, {"mode", "catalog"}}),
            (Json{{"removed", 2}, {"kept", 1}}));
  EXPECT_FALSE(fs::exists(b.vault_dir() / note_rel("trip-1")));
  EXPECT_FALSE(fs::exists(b.vault_dir() / note_rel("trip-2")));
  EXPECT_FALSE(fs::exists(b.vault_dir() / blob_rel(name)));
  EXPECT_TRUE(fs::exists(edited));
  EXPECT_TRUE(fs::exists(b.vault_dir() / note_rel("home-1")));
  // The removed notes fall back to their catalog rows: the search still finds them, as remote notes.
  std::map<std::string, bool> remote;
  const Json found = ok(b, "search", {{"query", "title"}});
  for (const auto& item : found["items"])
    remote[item["id"].get<std::string>()] = item.value("remote", false);
  EXPECT_EQ(remote, (std::map<std::string, bool>{{"home-1", false}, {"trip-1", true}, {"trip-2", true}, {"trip-3", false}}));
  EXPECT_EQ(ok(b, "sync_notebook_modes"), (Json{{"default", "full"}, {"modes", {{"nb-travel", "catalog"}}}}));
  EXPECT_EQ(err(b, "sync_note_remove", {{"id", "trip-3"}}),
            "this note has changes that are not on the server yet; try again after sync");
  EXPECT_TRUE(fs::exists(edited));
  server.clear_faults();

  EXPECT_EQ(err(b, "sync_note_download", {{"id", "Trip-1"}}), "invalid id: Trip-1");
  for (const auto& request : server.request_log())
    EXPECT_EQ(request.query.find("Trip-1"), std::string::npos) << request.method << " " << request.path;

  EXPECT_EQ(ok(b, "sync_note_download", {{"id", "trip-1"}}), Json(nullptr));
  EXPECT_TRUE(fs::exists(b.vault_dir() / note_rel("trip-1")));
  EXPECT_EQ(testing::read_bytes(b.vault_dir() / blob_rel(name)), bytes);
  EXPECT_EQ(ok(b, "note_get", {{"id", "trip-1"}})["title"], "Title of trip-1");

  // trip-2 is now known on b only by its catalog row. a puts it into the Trash; b's pull leaves the
  // new version on the server and takes the Trash time into the row.
  ok(a, "note_trash", {{"id", "trip-2"}});
  ASSERT_TRUE(sync_until(a, [&] {
    auto stored = server.file(TwoDevices::kToken, note_rel("trip-2"));
    auto note = stored ? parse_json_text(*stored) : std::expected<Json, std::string>(std::unexpected(""));
    return note && note->is_object() && note->value("deletedAt", Json()).is_number();
  })) << a.stderr_text();
  ASSERT_TRUE(testing::settle_sync(b)) << b.stderr_text();
  ASSERT_FALSE(fs::exists(b.vault_dir() / note_rel("trip-2")));
  Json emptied = ok(b, "trash_empty");
  EXPECT_EQ(emptied["purged"], 1) << emptied.dump();
  EXPECT_EQ(emptied["errors"], Json::array()) << emptied.dump();
  EXPECT_FALSE(fs::exists(b.vault_dir() / note_rel("trip-2")));
  EXPECT_TRUE(sync_until(b, [&] { return !server.file(TwoDevices::kToken, note_rel("trip-2")).has_value(); }))
      << b.stderr_text();
}

}  // namespace
}  // namespace orvik
