// The page's save-as command `file_write`: base64 decoding and replacing the chosen file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>

#include "commands/shell_commands.hpp"
#include "app/lib.hpp"
#include "app/lib_hooks.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Base64 decoding is checked first on its own, with a table that pairs each text with either its
// bytes or the exact error. The command tests then build a fake app, invoke `file_write` with a
// JSON path and data, wait for the answer through answer_of and look at the disk. Each of those
// tests has its own temp folder, so what is found or missing there comes from that test alone.
TEST(Base64, DecodesStandardTextAndNamesWhatIsWrong) {
  struct Case {
    std::string text;
    // Nullopt marks a refusal, and only then is the error compared. An empty string is a success
    // that decodes to no bytes.
    std::optional<std::string> bytes;
    std::string error;
  };
  // Errors give the byte value in decimal and a zero-based offset: 33 is `!`, 61 is `=`. `Zh==`
  // fails because h has index 33, binary 100001, and one output byte takes only its top two bits;
  // the four left over must be zero, as in `Zg==`, where g is 32. The explicit length 3 keeps zero
  // bytes that would otherwise end the literal.
  const Case cases[] = {
      {"", std::string(), ""},
      {"Zg==", std::string("f"), ""},
      {"Zm8=", std::string("fo"), ""},
      {"Zm9v", std::string("foo"), ""},
      {"AP8A", std::string("\0\xff\0", 3), ""},
      {"+/+/", std::string("\xfb\xff\xbf", 3), ""},
      {"Zm9v!", std::nullopt, "Invalid symbol 33, offset 4."},
      {"Zm 9v", std::nullopt, "Invalid symbol 32, offset 2."},
      {"Zm9", std::nullopt, "Invalid input length: 3"},
      {"Zg", std::nullopt, "Invalid input length: 2"},
      {"Z===", std::nullopt, "Invalid symbol 61, offset 1."},
      {"Zh==", std::nullopt, "Invalid last symbol"},
      {"Zm=v", std::nullopt, "Invalid symbol 61, offset 2."},
  };
  for (const auto& c : cases) {
    auto got = decode_base64_standard(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

// Takes the future by value because get() can be called only once. An answer later than 30 seconds
// is recorded as a failure.
InvokeAnswer answer_of(std::future<InvokeAnswer> future) {
  EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
  return future.get();
}

TEST(FileWrite, ReplacesTheChosenFileKeepingItsMode) {
  TempDir dir;
  auto app = FakeShell().build_fake(make_app_builder(), app_context().value()).value();
  const auto target = dir / "report.txt";
  // Longer than the new content, so a write without truncation would leave a tail after `hello`.
  testing::write_bytes(target, "an older and longer text");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

  auto answer = answer_of(app->invoke("file_write", Json{{"path", target.string()}, {"data", "aGVsbG8="}}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(testing::read_bytes(target), "hello");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(FileWrite, RefusalsLeaveTheFileSystemAsItWas) {
  TempDir dir;
  auto app = FakeShell().build_fake(make_app_builder(), app_context().value()).value();
  const auto target = dir / "new.bin";

  // `*` is outside the base64 alphabet, so decoding fails before the target is created.
  auto not_base64 = answer_of(app->invoke("file_write", Json{{"path", target.string()}, {"data", "***"}}));
  ASSERT_FALSE(not_base64);
  EXPECT_TRUE(not_base64.error().starts_with("base64: ")) << not_base64.error();
  EXPECT_FALSE(std::filesystem::exists(target));

  // A folder where the file must go: the write fails and the folder stays.
  std::filesystem::create_directories(dir / "taken");
  // `eA==` is valid and decodes to `x`, so this refusal can only come from the write.
  auto into_folder = answer_of(app->invoke("file_write", Json{{"path", (dir / "taken").string()}, {"data", "eA=="}}));
  ASSERT_FALSE(into_folder);
  EXPECT_TRUE(into_folder.error().starts_with("writing " + (dir / "taken").string() + ": ")) << into_folder.error();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken"));

  // A folder that is not there is not made: the chosen path is written or nothing is.
  const auto nowhere = dir / "nodir" / "x";
  auto into_nothing = answer_of(app->invoke("file_write", Json{{"path", nowhere.string()}, {"data", "eA=="}}));
  ASSERT_FALSE(into_nothing);
  EXPECT_EQ(into_nothing.error(), "writing " + nowhere.string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir / "nodir"));

  // The path is usable here, which leaves the absent `data` key as the one reason to refuse.
  auto missing = answer_of(app->invoke("file_write", Json{{"path", target.string()}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `data` for command `file_write`: command file_write missing required key data");
}

}  // namespace
}  // namespace orvik
