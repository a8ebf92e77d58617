/*
 * Checks the functions that read and change config.json in a data folder. Writers must keep the
 * keys they do not own, leave the file readable by its owner only, save unparsable text as a copy
 * before replacing it, and not lose each other's updates across threads. Readers must fall back to
 * defaults on missing or wrongly typed values. The tests put text in place, call a setter or
 * reader, and compare exact bytes where the layout matters and parsed objects where it does not.
 */
#include "config/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/diag.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_bytes;
using testing::write_bytes;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits, so the result compares directly with a value such as 0600.
  return st.st_mode & 0777;
}

std::vector<fs::path> broken_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  // Directory order is unspecified, so callers check that there is exactly one copy before they
  // use the first element.
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("config.json.broken-")) out.push_back(e.path());
  return out;
}

// Collects diagnostic lines for the life of the object.
struct ConfigFileDiagCapture {
  std::vector<std::string> lines;
  ConfigFileDiagCapture() {
    // The sink keeps a pointer to this object, so the object must stay in place while it is
    // installed.
    set_diag_sink([this](std::string_view line, bool) { lines.emplace_back(line); });
  }
  // Without this the sink would go on writing into a destroyed vector.
  ~ConfigFileDiagCapture() { set_diag_sink(nullptr); }
};

TEST(ConfigFile, FirstWriterCreatesAnOwnerOnlyFileWithOnlyItsKey) {
  TempDir dir;
  ASSERT_TRUE(set_last_vault_setting(dir.path(), "/home/u/Vault"));
  auto file = dir / "config.json";
  EXPECT_EQ(read_bytes(file), "{\n  \"lastVault\": \"/home/u/Vault\"\n}");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(ConfigFile, WritersKeepOtherKeysAndTightenAnExistingFile) {
  TempDir dir;
  auto file = dir / "config.json";
  // Here "window" is a number, so the setter has to replace it with an object before it can store
  // "remember". The keys "sync" and "future" are not the writer's own and must survive.
  write_bytes(file, R"({"window": 7, "sync": {"url": "https://s"}, "future": [1, {"x": null}], "lastVault": "/a"})");
  ::chmod(file.c_str(), 0644);

  ASSERT_TRUE(set_window_remember_setting(dir.path(), false));
  // The file was 0644 before the write, so writing also has to tighten the mode of a file that
  // already exists.
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(set_last_vault_setting(dir.path(), "/b"));
  auto config = read_config_object(dir.path());
  EXPECT_EQ(config, Json::parse(R"({"window": {"remember": false}, "sync": {"url": "https://s"},
                                   "future": [1, {"x": null}], "lastVault": "/b"})"));

  // Other keys inside `window` stay too.
  write_bytes(file, R"({"window": {"remember": false, "zoom": 2}})");
  ASSERT_TRUE(set_window_remember_setting(dir.path(), true));
  EXPECT_EQ(read_config_object(dir.path()), Json::parse(R"({"window": {"remember": true, "zoom": 2}})"));
}

TEST(ConfigFile, TextThatIsNotJsonIsKeptAsABrokenCopyBeforeTheWriterReplacesIt) {
  TempDir dir;
  auto file = dir / "config.json";
  // The text breaks off inside a string, as a half-written file would.
  const std::string damaged = "{\"lastVault\": \"/v\", \"sync\": {\"token";
  write_bytes(file, damaged);

  // Readers treat it as empty.
  EXPECT_TRUE(window_remember_setting(dir.path()));
  EXPECT_FALSE(last_vault_setting(dir.path()));
  // Reading alone must not make a copy; only a writer, which is about to replace the text, does.
  EXPECT_TRUE(broken_copies(dir.path()).empty());

  // Installed only after the reads, so the single line expected below must come from the writer.
  ConfigFileDiagCapture diag;
  ASSERT_TRUE(set_window_remember_setting(dir.path(), false));
  EXPECT_EQ(read_bytes(file), "{\n  \"window\": {\n    \"remember\": false\n  }\n}");

  auto copies = broken_copies(dir.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_bytes(copies[0]), damaged);
  EXPECT_EQ(mode_of(copies[0]), 0600u);
  ASSERT_EQ(diag.lines.size(), 1u);
  EXPECT_TRUE(diag.lines[0].starts_with("[config] " + file.string() + " is not JSON (")) << diag.lines[0];
  EXPECT_TRUE(diag.lines[0].ends_with("kept it as " + copies[0].string())) << diag.lines[0];

  // A file that parses but is not an object holds no settings to keep: it is simply replaced.
  write_bytes(file, "[1, 2]");
  ASSERT_TRUE(set_last_vault_setting(dir.path(), "/w"));
  EXPECT_EQ(read_config_object(dir.path()), Json::parse(R"({"lastVault": "/w"})"));
  // Still the one copy from before: "[1, 2]" parses, so replacing it adds none.
  EXPECT_EQ(broken_copies(dir.path()).size(), 1u);
}

TEST(ConfigFile, AFailedWriteReturnsTheWritersTextAndChangesNothing) {
  TempDir dir;
  fs::create_directory(dir / "config.json");  // a folder where the file must go
  auto r = set_last_vault_setting(dir.path(), "/v");
  ASSERT_FALSE(r);
  // The message names the step and the path, then the system's text and error number, here 21 for
  // a folder in the file's place.
  EXPECT_EQ(r.error(), "writing " + (dir / "config.json").string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir / "config.json"));
}

TEST(ConfigFile, ReadersFallBackToDefaults) {
  struct Case {
    const char* text;  // nullptr: no file
    bool remember;
    // An optional keeps "no path" apart from an empty path: "" is returned as a value, while 42,
    // null or a missing key give nullopt.
    std::optional<std::string> last_vault;
  };
  const Case cases[] = {
      {nullptr, true, std::nullopt},
      {"not json", true, std::nullopt},
      {"[]", true, std::nullopt},
      {R"({"window": {"remember": false}, "lastVault": "/v"})", false, "/v"},
      {"\xEF\xBB\xBF{\"window\": {\"remember\": false}}", false, std::nullopt},
      {R"({"window": {"remember": "no"}, "lastVault": 42})", true, std::nullopt},
      {R"({"window": [false], "lastVault": ""})", true, ""},
      {R"({"window": {}, "lastVault": null})", true, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.text) write_bytes(dir / "config.json", c.text);
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    EXPECT_EQ(window_remember_setting(dir.path()), c.remember);
    EXPECT_EQ(last_vault_setting(dir.path()), c.last_vault);
  }
}

TEST(ConfigFile, ConcurrentWritersNeverLoseEachOthersKeys) {
  TempDir dir;
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by copy because the loop changes it; the folder is captured by
    // reference and outlives the threads, which are joined below.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(set_config_key(dir.path(), "k" + std::to_string(t), i));
    });
  }
  // A caller holding the lock across its own steps uses the locked variant.
  {
    // The lock must be let go before the joins, since a writer waiting for it could not finish.
    // That is why this step has its own block.
    std::unique_lock lock(config_lock());
    ASSERT_TRUE(update_config_locked(dir.path(), [](Json& c) { c["held"] = true; }, lock));
  }
  for (auto& w : writers) w.join();
  auto config = read_config_object(dir.path());
  // Eight thread keys plus "held" make 9. A read and write not covered by one lock could overwrite
  // a key that another thread had just added.
  EXPECT_EQ(config.size(), 9u);
  // Each thread writes 0 to 9 to its own key, so the last value must be 9.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(config["k" + std::to_string(t)], 9);
  EXPECT_EQ(config["held"], true);
}

}  // namespace
}  // namespace orvik
