// The update log's size and length rules, and its writer on disk.
#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.hpp"
#include "update_txn/update_log.hpp"

namespace orvik {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(UpdateLog, AMissingLogGetsOneTimedLine) {
  TempDir dir;
  ASSERT_TRUE(append_update_log(dir.path(), "x"));
  const std::string log = read_bytes(dir / "update.log");
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  x\n)"))) << log;
  ASSERT_TRUE(append_update_log(dir.path(), "two\nlines"));
  EXPECT_TRUE(read_bytes(dir / "update.log").ends_with("  two\nlines\n"));
}

TEST(UpdateLog, SizeRuleAndCharacterBoundaries) {
  const std::string t = "2026-01-02 03:04:05";
  // Exactly the limit: kept whole.
  const std::string at_limit(65536, 'a');
  EXPECT_EQ(next_update_log(at_limit, t, "n"), at_limit + t + "  n\n");
  // One byte over, with a two-byte character split by the cut at 32,768 bytes from the end: the
  // cut moves forward past the character's second byte.
  std::string over(65537 - 32768 - 1, 'a');
  over += "\xC3\xA9";  // é: its second byte is the first of the last 32,768
  over += std::string(32768 - 1, 'b');
  ASSERT_EQ(over.size(), 65537u);
  EXPECT_EQ(next_update_log(over, t, "n"), std::string(32767, 'b') + t + "  n\n");
  // Invalid UTF-8 starts afresh.
  EXPECT_EQ(next_update_log("old \xFF line\n", t, "new"), t + "  new\n");
}

TEST(UpdateLog, TextIsCutToTwoThousandCharacters) {
  const std::string t = "2026-01-02 03:04:05";
  std::string text;
  for (int i = 0; i < 2500; ++i) text += "ж";
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "ж";
  EXPECT_EQ(next_update_log("", t, text), t + "  " + expected + "\n");
}

TEST(UpdateLog, FailuresAreReported) {
  EXPECT_EQ(append_update_log(std::nullopt, "x").error(), "no app data folder");
  TempDir dir;
  std::filesystem::create_directory(dir / "update.log");
  auto appended = append_update_log(dir.path(), "x");
  ASSERT_FALSE(appended);
  EXPECT_TRUE(appended.error().starts_with("update.log: ")) << appended.error();
  // Invalid UTF-8 in a log on disk is replaced by the new line alone.
  TempDir other;
  write_bytes(other / "update.log", "\xFF\xFE broken\n");
  ASSERT_TRUE(append_update_log(other.path(), "fresh"));
  EXPECT_TRUE(read_bytes(other / "update.log").ends_with("  fresh\n"));
  EXPECT_EQ(read_bytes(other / "update.log").find("broken"), std::string::npos);
}

}  // namespace
}  // namespace orvik
