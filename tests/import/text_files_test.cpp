// Text files read for inserts, and the front end's log lines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "import/text_files.hpp"
#include "support/temp_dir.hpp"
#include "util/diag.hpp"

namespace orvik {
namespace {

using testing::TempDir;
using testing::write_bytes;

// Each case is written as raw bytes and must come back as UTF-8. A UTF-8 byte order mark is
// dropped while the CR LF after the title is kept, and bytes that are not valid UTF-8 still
// decode: \xE8 becomes è.
TEST(FileReadText, DecodesWhateverTheEncoding) {
  TempDir dir;
  // The UTF-16 case passes its length of 6 because its bytes contain zeros; as a plain C string it
  // would end after three bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"\xEF\xBB\xBF# Title\r\n", "# Title\r\n"},
      {"plain\nutf-8 ✓", "plain\nutf-8 ✓"},
      {"Cr\xE8me br\xFBl\xE9" "e et caf\xE9 pour le d\xEEner de No\xEBl.", "Crème brûlée et café pour le dîner de Noël."},
  };
  int n = 0;
  for (const auto& [bytes, text] : cases) {
    auto file = dir / ("f" + std::to_string(n++) + ".txt");
    write_bytes(file, bytes);
    auto read = file_read_text(file.string());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, text);
  }
  // File names count from 0, so f3.txt is the fourth case, and reading through the link must give
  // that case's text.
  std::filesystem::create_symlink(dir / "f3.txt", dir / "link.md");
  EXPECT_EQ(file_read_text((dir / "link.md").string()), "plain\nutf-8 ✓");
}

TEST(FileReadText, RefusesWhatIsNotASmallFile) {
  TempDir dir;
  // The limit is inclusive: exactly kTextFileLimit bytes are read, one byte more is refused.
  write_bytes(dir / "exact.txt", std::string(kTextFileLimit, 'a'));
  write_bytes(dir / "over.txt", std::string(kTextFileLimit + 1, 'a'));
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");

  auto exact = file_read_text((dir / "exact.txt").string());
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), kTextFileLimit);
  const std::pair<std::string, std::string> refused[] = {
      {(dir / "over.txt").string(), "larger than 4 MB"},
      {(dir / "folder").string(), "not a file"},
      {(dir / "fifo").string(), "not a file"},  // answered at once, never waiting for a writer
      {"/dev/null", "not a file"},
      {(dir / "missing.txt").string(), "No such file or directory (os error 2)"},
      {(dir / "dangling").string(), "No such file or directory (os error 2)"},
      {(dir / "exact.txt/x").string(), "Not a directory (os error 20)"},
  };
  // An error is the path as it was passed, a colon and the reason, so the dangling link is
  // reported under its own name and not its target's.
  for (const auto& [path, error] : refused) EXPECT_EQ(file_read_text(path), std::unexpected(path + ": " + error));
}

// The cut counts scalar values, not bytes: 2000 two-byte letters pass whole, and 1999 letters
// followed by two emoji keep the first emoji complete.
TEST(LogUi, CutsAtTwoThousandScalarValues) {
  std::string cyrillic;
  for (int i = 0; i < 2000; ++i) cyrillic += "ж";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {std::string(2001, 'a'), std::string(2000, 'a')},
      {std::string(2000, 'a'), std::string(2000, 'a')},
      {cyrillic, cyrillic},
      {cyrillic + "😀", cyrillic},
      {std::string(1999, 'a') + "😀😀", std::string(1999, 'a') + "😀"},
  };
  for (const auto& [line, kept] : cases) EXPECT_EQ(ui_log_text(line), kept);

  std::vector<std::string> lines;
  // The sink holds a reference to the local `lines`, so it has to be reset before that vector goes
  // out of scope.
  set_diag_sink([&](std::string_view line, bool to_stdout) {
    EXPECT_FALSE(to_stdout);
    lines.emplace_back(line);
  });
  log_ui_line("imported 3 files");
  set_diag_sink(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"[ui] imported 3 files"});
}

}  // namespace
}  // namespace orvik
