// A notebook merge travels: one device's tidy pass merges twin notebooks and records the merge in
// vault.json; the other device, which holds notes of the merged notebook that the first never
// saw, learns the merge through sync and carries it out on its own files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/sync_devices.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Device;
using testing::read_bytes;
using testing::TwoDevices;
using testing::write_bytes;

bool twins_sync_flow_ok(const std::expected<Json, std::string>& answer) { return answer && answer->contains("ok"); }

// Waits for the device's sync to report "idle" after at least one status.
bool await_idle(Device& d) {
  return d.wait_for(
      [&] {
        for (const auto& e : d.events())
          if (e["event"] == "sync-status" && e["payload"]["state"] == "idle") return true;
        return false;
      },
      60s);
}

TEST(SyncTwinsFlow, AMergeRecordedOnOneDeviceIsCarriedOutOnTheOther) {
  TwoDevices devices;
  auto started = devices.start();
  ASSERT_TRUE(started) << started.error();
  Device& a = devices.a();
  Device& b = devices.b();
  for (Device* d : {&a, &b}) {
    ASSERT_TRUE(d->open_vault());
    ASSERT_TRUE(await_idle(*d)) << d->stderr_text();
  }
  const std::string merged = "7f9c2d10-5b3e-4c11-9a2b-0c4d5e6f7a8b";

  // Device b, offline: its own notebook of that id under another name (no twin there), a note in
  // it, and clipper settings that name it.
  ASSERT_TRUE(twins_sync_flow_ok(b.command("sync_config_set", Json{{"mode", "local"}})));
  write_bytes(b.vault_dir() / "notebooks" / (merged + ".json"), Json{{"id", merged}, {"name", "Voyages"}}.dump());
  auto created = b.command("note_create", Json{{"notebook", merged}});
  ASSERT_TRUE(twins_sync_flow_ok(created)) << (created ? created->dump() : created.error());
  const std::string note = (*created)["ok"]["id"];
  write_bytes(b.data_dir() / "clipper.json", R"({"notebook":")" + merged + R"("})");
  ASSERT_EQ(b.finish(), 0);

  // Device a: the record arrives as " travel " beside its own "Travel"; its pass merges them.
  write_bytes(a.vault_dir() / "notebooks" / (merged + ".json"),
              Json{{"id", merged}, {"name", " travel "}, {"stack", "Trips"}}.dump());
  auto saved = a.command("notebook_save", Json{{"notebook", {{"name", "Travel"}, {"stack", "Trips"}}}});
  ASSERT_TRUE(twins_sync_flow_ok(saved)) << (saved ? saved->dump() : saved.error());
  const std::string travel = (*saved)["ok"]["id"];
  ASSERT_TRUE(a.open_vault());  // opening again runs the pass
  ASSERT_TRUE(a.wait_for(
      [&] {
        auto vj = devices.server()->file(TwoDevices::kToken, "vault.json");
        if (!vj) return false;
        auto parsed = parse_json_text(*vj);
        return parsed && parsed->value("mergedNotebooks", Json()) == Json{{merged, travel}} &&
               devices.server()->file(TwoDevices::kToken, "notebooks/" + travel + ".json").has_value() &&
               a.stderr_text().find("[twins] notebook " + merged + " merged into " + travel + ": 0 notes\n") !=
                   std::string::npos;
      },
      60s))
      << a.stderr_text();
  ASSERT_EQ(a.finish(), 0);

  // Device b comes back online: the pull brings the merge, its pass moves b's own note.
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(b.configure_sync(devices.base_url(), TwoDevices::kToken));
  ASSERT_TRUE(b.open_vault());
  const fs::path note_file = b.vault_dir() / "notes" / note.substr(0, 2) / note / "note.json";
  const bool carried_out = b.wait_for(
      [&] {
        auto record = read_json_file(note_file);
        return record && record->value("notebook", "") == travel &&
               // The opening's pass and the pull's may both take part: the one that removes the
               // record reports it, with the notes it moved itself.
               b.stderr_text().find("[twins] notebook " + merged + " merged into " + travel + ": ") !=
                   std::string::npos &&
               read_bytes(b.data_dir() / "clipper.json").find(travel) != std::string::npos;
      },
      60s);
  EXPECT_TRUE(carried_out) << b.stderr_text();
  EXPECT_EQ(read_bytes(b.data_dir() / "clipper.json"), R"({"notebook":")" + travel + R"("})");
  EXPECT_TRUE(fs::exists(b.vault_dir() / "notebooks" / (travel + ".json")));
  EXPECT_FALSE(fs::exists(b.vault_dir() / "notebooks" / (merged + ".json")));
  EXPECT_EQ(b.finish(), 0);
}

}  // namespace
}  // namespace orvik
