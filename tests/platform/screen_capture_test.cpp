// Area screenshots through the screenshot program, and the private folder they land in.
#include "platform/screen_capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr char kPngHead[] = "\x89PNG\r\n\x1a\n";

void write_script(const Path& path, const std::string& body, mode_t mode = 0755) {
  testing::write_bytes(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), mode);
}

TEST(ScreenCapture, OutcomesOfTheNamedTool) {
  TempDir dir;
  write_script(dir / "draws", "printf '\\211PNG\\r\\n\\032\\n' > \"$1\"\n");
  write_script(dir / "cancelled", "exit 1\n");
  // A failing tool that leaves a file behind still gave a screenshot: the status is not read.
  write_script(dir / "fails-after-writing", "printf x > \"$1\"; exit 3\n");
  write_script(dir / "not-executable", "exit 0\n", 0644);
  struct Case {
    std::string tool;
    AreaShotOutcome outcome;
  };
  const Case cases[] = {
      {(dir / "draws").string(), AreaShotOutcome::File},
      {(dir / "cancelled").string(), AreaShotOutcome::NoFile},
      {(dir / "fails-after-writing").string(), AreaShotOutcome::File},
      {(dir / "missing").string(), AreaShotOutcome::ToolNotFound},
      {"orvik-no-such-screenshot-program", AreaShotOutcome::ToolNotFound},
      {(dir / "not-executable").string(), AreaShotOutcome::ToolNotStarted},
  };
  for (const auto& c : cases) {
    ScopedEnv tool("ORVIK_SCREENSHOT_TOOL", c.tool.c_str());
    Path file = dir / "area.png";
    std::filesystem::remove(file);
    AreaShot shot = take_area_screenshot(file);
    EXPECT_EQ(shot.outcome, c.outcome) << c.tool;
    if (c.outcome == AreaShotOutcome::ToolNotStarted) {
      EXPECT_NE(shot.error, "") << c.tool;
    }
    if (c.tool.ends_with("draws")) {
      EXPECT_EQ(testing::read_bytes(file), std::string(kPngHead));
    }
  }
}

TEST(ScreenCapture, DefaultToolIsAskedForASelectedAreaAsPng) {
  TempDir dir;
  // A stand-in of the screenshot program on PATH records its arguments, one a line.
  write_script(dir / "bin" / "maim", "for a in \"$@\"; do echo \"$a\"; done > \"" + (dir / "args").string() + "\"\n");
  ScopedEnv custom("ORVIK_SCREENSHOT_TOOL", nullptr);
  ScopedEnv path("PATH", (dir / "bin").c_str());
  ASSERT_EQ(area_tool_path(), dir / "bin" / "maim");
  AreaShot shot = take_area_screenshot(dir / "a b.png");
  EXPECT_EQ(shot.outcome, AreaShotOutcome::NoFile);
  EXPECT_EQ(testing::read_bytes(dir / "args"),
            "--select\n--hidecursor\n--format=png\n" + (dir / "a b.png").string() + "\n");
}

TEST(ScreenCapture, ToolStillRunningAtTheLimitIsKilled) {
  TempDir dir;
  write_script(dir / "hangs", "echo $$ > \"$1.pid\"; exec sleep 600\n");
  ScopedEnv tool("ORVIK_SCREENSHOT_TOOL", (dir / "hangs").c_str());
  AreaShot shot = take_area_screenshot(dir / "area.png", std::chrono::milliseconds(300));
  EXPECT_EQ(shot.outcome, AreaShotOutcome::NoFile);
  std::string pid = testing::read_bytes(dir / "area.png.pid");
  ASSERT_FALSE(pid.empty());
  // The child was reaped: its process is gone.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);
}

TEST(ScreenCapture, FolderIsPrivateToThisUser) {
  TempDir dir;
  Path cache = dir / "cache" / "deeper";
  auto folder = screenshot_folder(cache);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, cache / "orvik-archive-capture");
  struct stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // An existing folder of ours that others could read is made private again.
  ::chmod(folder->c_str(), 0755);
  ASSERT_TRUE(screenshot_folder(cache));
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST(ScreenCapture, FolderThatIsNotOursIsRefused) {
  TempDir dir;
  const auto refused = [](const Path& cache) {
    return "screenshot folder " + (cache / "orvik-archive-capture").string() + ": not a private folder of this user";
  };
  // A link to a folder elsewhere.
  Path linked = dir / "linked";
  std::filesystem::create_directories(linked);
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", linked / "orvik-archive-capture");
  EXPECT_EQ(screenshot_folder(linked), std::unexpected(refused(linked)));
  // A file in its place.
  Path filed = dir / "filed";
  testing::write_bytes(filed / "orvik-archive-capture", "x");
  EXPECT_EQ(screenshot_folder(filed), std::unexpected(refused(filed)));
  // Another user's folder (needs the right to give it away).
  Path foreign = dir / "foreign";
  std::filesystem::create_directories(foreign / "orvik-archive-capture");
  if (::chown((foreign / "orvik-archive-capture").c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "cannot give a folder to another user here";
  }
  EXPECT_EQ(screenshot_folder(foreign), std::unexpected(refused(foreign)));
}

}  // namespace
}  // namespace orvik
