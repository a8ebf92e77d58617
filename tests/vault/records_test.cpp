/*
 * Checks how metadata record kinds map to folder names, how an id becomes a file path, and what
 * removing a record reports to an open folder sweep, using real files in a temporary folder.
 */
#include "vault/records.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "vault/journal.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(VaultRecords, KindsAreAClosedSetOfFolders) {
  const std::pair<RecordKind, std::string_view> kinds[] = {
      {RecordKind::Notebooks, "notebooks"}, {RecordKind::Tags, "tags"},         {RecordKind::Searches, "searches"},
      {RecordKind::Favorites, "favorites"}, {RecordKind::Settings, "settings"},
  };
  for (auto [kind, folder] : kinds) {
    EXPECT_EQ(record_kind_folder(kind), folder);
    EXPECT_EQ(parse_record_kind(folder), kind);
  }
  // Parsing takes the exact folder name: a capital, a trailing slash, a parent path and an empty
  // text are all refused, so the text cannot lead to another folder.
  for (std::string_view other : {"notes", "Tags", "tags/", "../tags", ""}) EXPECT_FALSE(parse_record_kind(other)) << other;
}

TEST(VaultRecords, RecordPathChecksTheId) {
  EXPECT_EQ(meta_record_path("/v", RecordKind::Settings, "telegram").value(), fs::path("/v/settings/telegram.json"));
  for (std::string bad : {"..", "../../etc/passwd", "Tag-1", "ab", "a b c"})
    EXPECT_EQ(meta_record_path("/v", RecordKind::Tags, bad).error(), "invalid id: " + bad);
}

TEST(VaultRecords, RemoveReportsThePathEvenWhenNothingWasThere) {
  TempDir dir;
  auto path = dir / "tags/tag-1.json";
  testing::write_bytes(path, "{}");
  // The sweep starts after the file is put in place, so what it collects comes from the removals
  // below.
  uint64_t sweep = begin_folder_sweep(dir.path());

  ASSERT_TRUE(remove_meta_record(dir.path(), RecordKind::Tags, "tag-1"));
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(remove_meta_record(dir.path(), RecordKind::Tags, "tag-1"));  // already gone

  auto blocked = dir / "tags/tag-2.json";
  fs::create_directories(blocked / "inside");  // a folder where the file must be
  auto failed = remove_meta_record(dir.path(), RecordKind::Tags, "tag-2");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("deleting " + blocked.string() + ": ")) << failed.error();

  EXPECT_EQ(remove_meta_record(dir.path(), RecordKind::Tags, "../x").error(), "invalid id: ../x");
  // Three removals got as far as a path: the real one, the repeat on the missing file and the
  // failed one. The invalid id has no path and adds no entry.
  EXPECT_EQ(take_sweep_writes(sweep), (std::vector<fs::path>{path, path, blocked}));
  end_folder_sweep(sweep);
}

}  // namespace
}  // namespace orvik
