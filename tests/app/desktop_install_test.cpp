// What `cmake --install` places under a prefix: the program with its resources, a link to it on the
// path, the desktop entry (valid, offered for folders and the document kinds the import takes) and
// the icon.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "util/child.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;

std::string mime_types(const std::string& entry) {
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("MimeType=")) return line.substr(9);
  return {};
}

TEST(DesktopInstall, PlacesTheProgramItsResourcesTheEntryAndTheIcon) {
  testing::TempDir prefix;
  ChildOptions options;
  options.limit = std::chrono::minutes(5);
  auto installed = run_child_with_timeout(
      {ORVIK_CMAKE, "--install", ORVIK_BUILD_DIR, "--prefix", prefix.path().string()}, options);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_EQ(installed->exit_code, 0) << installed->out << installed->err;

  const fs::path program = prefix / "lib" / "orvik-archive" / "orvik-archive";
  EXPECT_TRUE(fs::is_regular_file(program));
  EXPECT_TRUE(fs::is_regular_file(prefix / "lib" / "orvik-archive" / "resources" / "tavlen-ocr"));
  ASSERT_TRUE(fs::is_symlink(prefix / "bin" / "orvik-archive"));
  EXPECT_TRUE(fs::equivalent(prefix / "bin" / "orvik-archive", program));
  const fs::path icon = prefix / "share" / "icons" / "hicolor" / "scalable" / "apps" / "biz.orvik.archive.svg";
  EXPECT_TRUE(testing::read_bytes(icon).starts_with("<svg"));

  const fs::path entry = prefix / "share" / "applications" / "biz.orvik.archive.desktop";
  auto validated = run_child_with_timeout({ORVIK_DESKTOP_FILE_VALIDATE, entry.string()}, {});
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_EQ(validated->exit_code, 0) << validated->out << validated->err;
  EXPECT_EQ(validated->out + validated->err, "");

  const std::string text = testing::read_bytes(entry);
  const std::string types = mime_types(text);
  EXPECT_NE(types.find("inode/directory;"), std::string::npos) << types;
  EXPECT_NE(types.find("text/markdown;"), std::string::npos) << types;
  EXPECT_NE(types.find("application/pdf;"), std::string::npos) << types;
  // Opened files go to the document import, which does not take ENEX exports.
  EXPECT_EQ(types.find("enex"), std::string::npos) << types;
  EXPECT_NE(text.find("\nExec=orvik-archive %U\n"), std::string::npos);
  EXPECT_NE(text.find("\nIcon=biz.orvik.archive\n"), std::string::npos);
}

}  // namespace
}  // namespace orvik
