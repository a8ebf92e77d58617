// Finding a program by its bare name in the folders of PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/child.hpp"

namespace orvik {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

void write_program(const fs::path& path, mode_t mode) {
  fs::create_directories(path.parent_path());
  testing::write_bytes(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), mode);
}

TEST(ProgramPath, TheFirstRegularExecutableFileOfThePathWins) {
  TempDir dir;
  // Passed over: a file that cannot run, then a folder of the name; taken: the first that runs.
  write_program(dir / "a" / "tool", 0644);
  fs::create_directories(dir / "b" / "tool");
  write_program(dir / "c" / "tool", 0755);
  write_program(dir / "d" / "tool", 0755);
  write_program(dir / "d" / "only-here", 0755);
  const std::string search = (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "missing").string() +
                             ":" + (dir / "c").string() + ":" + (dir / "d").string();
  ScopedEnv path("PATH", search.c_str());

  struct Case {
    std::string name;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"tool", dir / "c" / "tool"},
      {"only-here", dir / "d" / "only-here"},
      {"orvik-no-such-program", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_program_on_path(c.name), c.found) << c.name;
}

}  // namespace
}  // namespace orvik
