// Folder scans for import: what is taken, counted and passed over, the natural name order and the
// 2000-path limit.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "import/folder_scan.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using testing::TempDir;
using testing::write_bytes;

std::vector<std::string> names_of(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const auto& p : paths) names.push_back(std::filesystem::path(p).filename().string());
  return names;
}

TEST(CompareFileNames, NaturalCaseInsensitiveOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"a2.txt", "a10.txt", -1},
      {"a007b", "a7b", 0},
      {"a007c", "a7b", 1},
      {"A.md", "a.md", 0},
      {"b.md", "A.md", 1},
      {"x01", "x1a", -1},   // equal runs continue with what follows
      {"x", "x0", -1},      // the shorter text is smaller
      {"x00", "x", 1},
      {"9", "10", -1},
      {"099", "100", -1},
      {"123456789012345678901234567890", "123456789012345678901234567891", -1},  // beyond 64 bits
      {"a1b2", "a1b10", -1},
      {"ÄPFEL", "äpfel", 0},
      {"İ", "i\xCC\x87", 0},  // full lower-case mapping: U+0130 becomes i and U+0307
      {"İx", "ia", 1},
      {"ß", "SS", 1},         // lower case, not case folding
      {"Z", "a", 1},
      {"_", "a", -1},
      {"\xFF", "\xEF\xBF\xBD", 0},  // invalid bytes count as U+FFFD
  };
  for (const auto& c : cases) {
    int order = compare_file_names(c.a, c.b);
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " vs " << c.b;
    int reverse = compare_file_names(c.b, c.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(FolderScan, TakesCountsAndPassesOverEntries) {
  TempDir dir;
  auto root = dir / "Docs";
  for (const char* name : {"b.md", "A.md", "a10.txt", "a2.txt", "Report.DOCX", "~$Report.docx", "notes",
                           ".DS_Store", ".hidden.md", ".md", "archive.tar.gz", "photo.HeIc"}) {
    write_bytes(root / name, "x");
  }
  write_bytes(root / "sub1" / "in1.md", "x");
  write_bytes(root / "sub2" / "deeper" / "in2.pdf", "x");
  write_bytes(root / "sub2" / "skip.exe", "x");
  write_bytes(root / ".git" / "config.txt", "x");
  write_bytes(dir / "elsewhere" / "far.md", "x");
  std::filesystem::create_directory_symlink(dir / "elsewhere", root / "linked-folder");
  std::filesystem::create_symlink(dir / "elsewhere" / "far.md", root / "link.md");
  std::filesystem::create_symlink(dir / "elsewhere" / "far.md", root / "link-other");
  std::filesystem::create_symlink(dir / "nowhere", root / "dangling.md");
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);

  auto shallow = folder_scan({root.string()}, false);
  EXPECT_EQ(shallow.folders, std::vector<std::string>{"Docs"});
  EXPECT_EQ(names_of(shallow.scan.files),
            (std::vector<std::string>{"A.md", "a2.txt", "a10.txt", "b.md", "link.md", "photo.HeIc", "Report.DOCX"}));
  EXPECT_EQ(shallow.scan.files[0], (root / "A.md").string());
  // ~$Report.docx, notes, archive.tar.gz, link-other.
  EXPECT_EQ(shallow.scan.skipped, 4u);
  EXPECT_EQ(shallow.scan.subdirs, 2u);
  EXPECT_FALSE(shallow.scan.capped);

  auto deep = folder_scan({root.string()}, true);
  EXPECT_EQ(names_of(deep.scan.files), (std::vector<std::string>{"A.md", "a2.txt", "a10.txt", "b.md", "link.md",
                                                                  "photo.HeIc", "Report.DOCX", "in1.md", "in2.pdf"}));
  EXPECT_EQ(deep.scan.skipped, 5u);
  EXPECT_EQ(deep.scan.subdirs, 3u);
}

TEST(FolderScan, GivenPathsFilesAndMissingOnes) {
  TempDir dir;
  write_bytes(dir / "one" / "x.md", "x");
  write_bytes(dir / "loose.bin", "x");
  std::filesystem::create_directory(dir / "empty");
  auto result = folder_scan({(dir / "loose.bin").string(), (dir / "missing").string(), (dir / "one").string() + "/",
                             (dir / "one").string(), (dir / "empty" / "..").string(), "/dev/null"},
                            false);
  EXPECT_EQ(result.folders, (std::vector<std::string>{"one", "one", (dir / "empty" / "..").string()}));
  // "empty/.." is the temporary folder itself: its loose.bin is left out, its two folders counted.
  EXPECT_EQ(result.scan.files, (std::vector<std::string>{(dir / "loose.bin").string(), (dir / "one" / "x.md").string(),
                                                         (dir / "one" / "x.md").string()}));
  EXPECT_EQ(result.scan.skipped, 1u);
  EXPECT_EQ(result.scan.subdirs, 2u);
}

TEST(FolderDisplayName, LastNormalComponentOrTheWholePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b", "b"}, {"/a/b/", "b"}, {"/a/b/.", "b"}, {"/", "/"}, {"/a/..", "/a/.."}, {"rel", "rel"}, {".", "."},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(folder_display_name(path), name) << path;
}

TEST(FolderScan, StopsAtTwoThousandPaths) {
  TempDir dir;
  for (int i = 0; i < 2500; ++i) write_bytes(dir / "big" / ("n" + std::to_string(i) + ".txt"), "");
  write_bytes(dir / "big" / "sub" / "s.md", "");
  auto big = folder_scan({(dir / "big").string()}, true);
  ASSERT_EQ(big.scan.files.size(), 2000u);
  EXPECT_EQ(names_of(big.scan.files).front(), "n0.txt");
  EXPECT_EQ(names_of(big.scan.files).back(), "n1999.txt");
  EXPECT_TRUE(big.scan.capped);
  EXPECT_EQ(big.scan.subdirs, 0u);  // the capped folder's subfolders are neither counted nor walked

  for (int i = 0; i < 1999; ++i) write_bytes(dir / "exact" / ("n" + std::to_string(i) + ".txt"), "");
  write_bytes(dir / "exact" / "z" / "last.md", "");
  auto exact = folder_scan({(dir / "exact").string()}, true);
  EXPECT_EQ(exact.scan.files.size(), 2000u);
  EXPECT_FALSE(exact.scan.capped);

  // After the limit: later folders still count what they leave out; one without supported files
  // still counts and walks its subfolders; one with a supported file stops there.
  write_bytes(dir / "after" / "plain.exe", "");
  write_bytes(dir / "after" / "inner" / "more.exe", "");
  write_bytes(dir / "after" / "inner" / "doc.md", "");
  write_bytes(dir / "after" / "inner" / "innermost" / "x.md", "");
  auto later = folder_scan({(dir / "exact").string(), (dir / "after").string()}, true);
  write_bytes(dir / "loose.md", "");
  auto with_file = folder_scan({(dir / "exact").string(), (dir / "loose.md").string()}, true);
  EXPECT_EQ(later.scan.files.size(), 2000u);
  EXPECT_TRUE(later.scan.capped);
  EXPECT_EQ(later.scan.skipped, 2u);   // plain.exe and more.exe
  EXPECT_EQ(later.scan.subdirs, 2u);   // z, then inner; innermost is never reached
  EXPECT_TRUE(with_file.scan.capped);  // a given file past the limit
  EXPECT_EQ(with_file.scan.files.size(), 2000u);
}

}  // namespace
}  // namespace orvik
