// The tidy pass through the headless command runner: a vault the program made, with records and
// copies written beside them as another device or a cloud folder would, opened again; the pass
// that the opening starts folds the copies and merges the twins.
#include <gtest/gtest.h>

#include <sys/stat.h>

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
using testing::TempDir;
using testing::write_bytes;

// Keeps the set-id and sticky bits beside the permissions, so a folder with an extra setgid bit
// would not pass for 0700. If stat fails, the zeroed struct yields mode 0, which equals none of
// the modes expected below.
unsigned twins_flow_mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The name must match exactly, blanks and case included, so "Travel" and " travel " are counted
// apart. An answer that is not an array counts as 0, and an item without a name counts as "".
size_t count_named(const Json& list, const std::string& name) {
  size_t n = 0;
  if (list.is_array())
    for (const auto& item : list) n += item.value("name", "") == name ? 1 : 0;
  return n;
}

TEST(TwinsFlow, OpeningAVaultFoldsCopiesAndMergesTwins) {
  TempDir root;
  Device device("laptop", root / "home");
  const fs::path vault = device.vault_dir();
  const fs::path data = device.data_dir();
  const std::string other = "7f9c2d10-5b3e-4c11-9a2b-0c4d5e6f7a8b";  // a notebook another device made

  // The program makes the vault and the notebook "Travel" in "Trips"; a note lands in the other
  // device's " travel " once its record has arrived.
  ASSERT_TRUE(device.start());
  // The vault must be open before the record is dropped in by hand, since the commands that follow
  // work on the open vault.
  ASSERT_TRUE(device.open_vault());
  auto saved = device.command("notebook_save", Json{{"notebook", {{"name", "Travel"}, {"stack", "Trips"}}}});
  ASSERT_TRUE(saved && saved->contains("ok")) << (saved ? saved->dump() : saved.error());
  // The id is taken from the answer, because the log lines, the merge map and the note's record
  // are all checked against it later.
  const std::string travel = (*saved)["ok"]["id"];
  // Written past the program, straight into the folder, as a sync tool would. Name and stack match
  // "Travel" in "Trips" once blanks and case are ignored, which makes the two notebooks twins.
  write_bytes(vault / "notebooks" / (other + ".json"),
              Json{{"id", other}, {"name", " travel "}, {"stack", "Trips"}}.dump());
  auto created = device.command("note_create", Json{{"notebook", other}});
  ASSERT_TRUE(created && created->contains("ok")) << (created ? created->dump() : created.error());
  const std::string note = (*created)["ok"]["id"];
  // The first run has to end before the copies are written, so that it is the second opening that
  // meets them.
  ASSERT_EQ(device.finish(), 0);

  // The marker goes between the record's stem and its ending, so the copy lies beside its record
  // as tag-1.sync-conflict-20240305-142233-ABC.json.
  const std::string copy_suffix = ".sync-conflict-20240305-142233-ABC.json";
  const fs::path tag_copy = vault / "tags" / ("tag-1" + copy_suffix);
  write_bytes(vault / "tags" / "tag-1.json", Json{{"id", "tag-1"}, {"name", "Plans"}, {"parent", nullptr}}.dump());
  // Same id as the record but another name: folding must keep "Plans" and drop "Plans B".
  write_bytes(tag_copy, Json{{"id", "tag-1"}, {"name", "Plans B"}, {"parent", nullptr}}.dump());
  // The larger id is written first, so the survivor tag-work-1 cannot come from the order of
  // writing.
  write_bytes(vault / "tags" / "tag-work-2.json", Json{{"id", "tag-work-2"}, {"name", "Work"}, {"parent", nullptr}}.dump());
  write_bytes(vault / "tags" / "tag-work-1.json", Json{{"id", "tag-work-1"}, {"name", "work"}, {"parent", nullptr}}.dump());
  const std::string telegram_copy_name = "telegram" + copy_suffix;
  const fs::path telegram_copy = vault / "settings" / telegram_copy_name;
  write_bytes(vault / "settings" / "telegram.json",
              R"({"id":"telegram","token":"k","chat":5,"receiver":"old","receiverAt":1000})");
  // The copy's receiverAt of 2000 is later than the record's 1000, so its receiver "new" must win.
  // The text is held in a variable because the kept copy is compared byte for byte.
  const std::string telegram_copy_bytes = R"({"id":"telegram","token":"k","chat":5,"receiver":"new","receiverAt":2000})";
  write_bytes(telegram_copy, telegram_copy_bytes);
  // Points the clipper at the notebook about to be merged away. The secret beside it must come
  // through unchanged.
  write_bytes(data / "clipper.json", R"({"notebook":")" + other + R"(","secret":"s"})");

  ASSERT_TRUE(device.start());
  ASSERT_TRUE(device.open_vault());
  // The list fixes the wording, not the order: each line is searched for on its own.
  const std::vector<std::string> expected = {
      "[twins] conflict copy " + tag_copy.string() + " folded",
      "[twins] conflict copy " + telegram_copy_name + " kept on this device",
      "[twins] conflict copy " + telegram_copy.string() + " folded",
      "[twins] notebook " + other + " merged into " + travel + ": 1 notes",
      "[twins] tags merged into tag-work-1",
  };
  // The pass goes on after the vault has answered, so the test polls its log. No file is looked at
  // before all five lines are there.
  const bool all_written = device.wait_for(
      [&] {
        const std::string err = device.stderr_text();
        // The added newline makes a match end where the line ends, so half-written output or a
        // longer line does not count.
        return std::all_of(expected.begin(), expected.end(),
                           [&](const std::string& line) { return err.find(line + "\n") != std::string::npos; });
      },
      60s);
  ASSERT_TRUE(all_written) << device.stderr_text();

  // Copies.
  EXPECT_FALSE(fs::exists(tag_copy));
  EXPECT_EQ(read_json_file(vault / "tags" / "tag-1.json").value()["name"], "Plans");
  EXPECT_FALSE(fs::exists(telegram_copy));
  const Json telegram = read_json_file(vault / "settings" / "telegram.json").value();
  // Receiver and time have to arrive together: the new time beside the old receiver would describe
  // a state no device ever wrote.
  EXPECT_EQ(telegram["receiver"], "new");
  EXPECT_EQ(telegram["receiverAt"], 2000);
  // The kept copy sits under the same folder name, settings, as the record had in the vault.
  const fs::path kept = data / "conflict-copies" / "settings" / telegram_copy_name;
  EXPECT_EQ(read_bytes(kept), telegram_copy_bytes);
  // The copy contains a token, so the file and both folders above it must be closed to other
  // users.
  EXPECT_EQ(twins_flow_mode_of(kept), 0600u);
  EXPECT_EQ(twins_flow_mode_of(data / "conflict-copies"), 0700u);
  EXPECT_EQ(twins_flow_mode_of(data / "conflict-copies" / "settings"), 0700u);

  // Twin notebooks.
  auto listed = device.command("notebooks_list");
  ASSERT_TRUE(listed && listed->contains("ok"));
  EXPECT_EQ(count_named((*listed)["ok"], "Travel"), 1u) << listed->dump();
  EXPECT_EQ(count_named((*listed)["ok"], " travel "), 0u) << listed->dump();
  // Compares the whole map, so an entry for some other notebook would fail here too.
  EXPECT_EQ(read_json_file(vault / "vault.json").value()["mergedNotebooks"], (Json{{other, travel}}));
  // Notes are stored under the first two characters of their id, then under the full id.
  EXPECT_EQ(read_json_file(vault / "notes" / note.substr(0, 2) / note / "note.json").value()["notebook"], travel);
  // Byte comparison: the id is the one thing in the file that may differ.
  EXPECT_EQ(read_bytes(data / "clipper.json"), R"({"notebook":")" + travel + R"(","secret":"s"})");
  EXPECT_EQ(twins_flow_mode_of(data / "clipper.json"), 0600u);

  // Twin tags.
  auto tags = device.command("tags_list");
  ASSERT_TRUE(tags && tags->contains("ok"));
  // The sum is 1 only when a single spelling is left: both tags surviving would give 2, both lost
  // would give 0.
  EXPECT_EQ(count_named((*tags)["ok"], "work") + count_named((*tags)["ok"], "Work"), 1u) << tags->dump();
  EXPECT_FALSE(fs::exists(vault / "tags" / "tag-work-2.json"));

  EXPECT_EQ(device.finish(), 0);
}

}  // namespace
}  // namespace orvik
