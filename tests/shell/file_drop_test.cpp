// Files dropped on the window: which drags the shell takes, and the local paths of a URI list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/file_drop.hpp"

namespace orvik {
namespace {

TEST(ShellFileDrop, TakesOnlyFileListsFromOtherPrograms) {
  const std::vector<std::string> files = {"text/plain", "text/uri-list"};
  EXPECT_TRUE(shell_takes_drag(false, files));
  // Note cards dragged inside the page carry their own types and start in this program.
  EXPECT_FALSE(shell_takes_drag(true, files));
  EXPECT_FALSE(shell_takes_drag(false, {"text/plain", "text/html"}));
  EXPECT_FALSE(shell_takes_drag(false, {}));
}

TEST(ShellFileDrop, UriListGivesDecodedLocalPaths) {
  const struct {
    const char* list;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///home/u/a%20b.pdf\r\nfile:///home/u/%D0%BF%D0%BB%D0%B0%D0%BD.md\r\n",
       {"/home/u/a b.pdf", "/home/u/\xD0\xBF\xD0\xBB\xD0\xB0\xD0\xBD.md"}},
      {"# comment\nfile://localhost/tmp/x.txt\n\nFILE:///tmp/Y.TXT", {"/tmp/x.txt", "/tmp/Y.TXT"}},
      {"https://example.org/a.pdf\nfile://otherhost/share/a.pdf\nsmb://server/x", {}},
      {"file:///tmp/bad%zz.txt\nfile:///tmp/cut%2\nfile:///tmp/nul%00.txt\nfile:///tmp/ok.txt", {"/tmp/ok.txt"}},
      {"file:///tmp/a.pdf?x=1\nfile:relative.txt\nfile:///tmp/%3F.txt", {"/tmp/?.txt"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_paths_from_uri_list(c.list), c.paths) << c.list;
}

}  // namespace
}  // namespace orvik
