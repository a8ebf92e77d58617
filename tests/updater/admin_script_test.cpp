// The administrator script run with /bin/sh on its own, for a bundle path with a quote, a double
// quote and a backslash; the marker and name rules as tables.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/temp_dir.hpp"
#include "updater/admin_step.hpp"

namespace orvik::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Runs the generated install script through /bin/sh and checks what was swapped, kept or refused.
// ScriptTree writes an old and a new bundle, told apart by the text in Info.plist, and run()
// builds the script for its paths, wraps it and returns success or the error text. Tests that need
// a refusal change the tree before calling run(). The last test compares the text helpers
// directly, without a shell.
struct ScriptTree {
  TempDir dir;
  Path apps = dir / "Apps";
  Path src = apps / "it's \"odd\" \\ app.app";
  Path fresh = dir / "new";
  Path bk = apps / ".vessa_current_app-abc";
  Path stage = apps / ".ORVIK-new-abc";
  Path part = apps / ".ORVIK-partial-abc";
  ScriptTree() {
    write_bytes(src / "Contents" / "Info.plist", "old");
    write_bytes(fresh / "Contents" / "Info.plist", "new");
  }
  std::expected<void, std::string> run() const {
    return run_command_text({"/bin/sh", "-c"}, admin_command(admin_script(src, fresh, bk, stage, part, ::getuid())));
  }
};

TEST(UpdaterAdminScript, SwapsABundleWhosePathNeedsQuoting) {
  ScriptTree tree;
  auto ran = tree.run();
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(read_bytes(tree.src / "Contents" / "Info.plist"), "new");
  // The old bundle is moved into the holder under the fixed name current_app, whatever it was
  // called before.
  EXPECT_EQ(read_bytes(tree.bk / "current_app" / "Contents" / "Info.plist"), "old");
  EXPECT_FALSE(fs::exists(tree.stage));
  // Owner-only access, with no bit for group or others.
  EXPECT_EQ(fs::status(tree.bk).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(UpdaterAdminScript, RefusalsCarryTheirMarkers) {
  {
    ScriptTree tree;
    // The holder was there before the script, so the error has no HOLDER:created part and the old
    // bundle stays in place.
    fs::create_directory(tree.bk);
    auto ran = tree.run();
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), "ERR:holder-exists\n");
    EXPECT_EQ(read_bytes(tree.src / "Contents" / "Info.plist"), "old");
  }
  {
    ScriptTree tree;
    // A new bundle without Info.plist fails at the copy step, after the holder was made. The
    // script must take its own holder and stage away again.
    fs::remove(tree.fresh / "Contents" / "Info.plist");
    auto ran = tree.run();
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), "ERR:copy HOLDER:created\n");
    EXPECT_EQ(read_bytes(tree.src / "Contents" / "Info.plist"), "old");
    EXPECT_FALSE(fs::exists(tree.bk));
    EXPECT_FALSE(fs::exists(tree.stage));
  }
  {
    ScriptTree tree;
    // A leftover stage folder is noticed only after the holder was created, so the marker says so
    // and the holder is removed.
    fs::create_directory(tree.stage);
    auto ran = tree.run();
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), "ERR:stage-exists HOLDER:created\n");
    EXPECT_FALSE(fs::exists(tree.bk));
  }
}

TEST(UpdaterAdminScript, QuotingMarkersAndSuffixes) {
  // A single quote can't be escaped inside single quotes: the string is closed, an escaped quote
  // added, and a new string opened.
  EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  // The script travels as hex digits, "A\n" becoming 410a, so its own quotes and backslashes need
  // no second escaping.
  EXPECT_EQ(admin_command("A\n"), "/bin/sh -c \"$(printf '%s' 410a | /usr/bin/xxd -r -p)\"");

  // The path runs to the first ::END, otherwise to the next ERR: or the end of the text. The space
  // in "/a " is therefore kept, and an empty path counts as none.
  const std::pair<const char*, std::optional<std::string>> markers[] = {
      {"ERR:rollback:/a/b::END", "/a/b"},
      {"x ERR:rollback:/a/b::END HOLDER:created\n", "/a/b"},
      {"ERR:rollback:/a/b", "/a/b"},
      {"ERR:rollback:/a::END ERR:rollback:/c::END", "/a"},
      {"ERR:rollback:/a ERR:rollback:/c", "/a "},
      {"ERR:rollback:::END", std::nullopt},
      {"ERR:copy HOLDER:created", std::nullopt},
  };
  for (const auto& [text, path] : markers) EXPECT_EQ(rollback_marker(text), path) << text;

  // A transaction id wins over the folder name. Otherwise the text after the prefix is used,
  // unless it is empty or contains spaces.
  const std::tuple<std::optional<std::string>, const char*, std::optional<std::string>> suffixes[] = {
      {"txn-1", "/Apps/.vessa_updated_appAbC123", "txn-1"},
      {std::nullopt, "/Apps/.vessa_updated_appAbC123", "AbC123"},
      {std::nullopt, "/tmp/vessa_updated_appXyZ789", "XyZ789"},
      {std::nullopt, "/Apps/.vessa_updated_app", std::nullopt},
      {std::nullopt, "/Apps/.other", std::nullopt},
      {std::nullopt, "/Apps/.vessa_updated_app a b", std::nullopt},
  };
  for (const auto& [txn, folder, suffix] : suffixes) EXPECT_EQ(admin_name_suffix(txn, folder), suffix) << folder;
}

}  // namespace
}  // namespace orvik::updater
