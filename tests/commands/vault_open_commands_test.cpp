// Opening vaults as the page does, through the headless command runner, across restarts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "support/cmd_runner.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

std::string vault_open_commands_open_line(const std::string& path) {
  // dump() adds the quotes and escapes the path, so a path holding a quote or a backslash still
  // gives a valid command line.
  return R"({"cmd":"vault_open","args":{"path":)" + Json(path).dump() + "}}";
}

fs::path vault_open_commands_data_dir(const TempDir& home) { return home / "data" / "biz.orvik.archive"; }

// The hash is taken over the root exactly as spelled, so /x/vault and /x/vault/ give two different
// names.
std::string index_name(const std::string& root) { return "index-" + sha1_hex(root).substr(0, 12) + ".sqlite"; }

// The index files in the data folder, without their -wal and -shm companions.
std::set<std::string> index_files(const TempDir& home) {
  std::set<std::string> out;
  std::error_code ec;
  // With an error code, a data folder that does not exist gives an empty loop instead of an
  // exception, which the refused-folder test needs.
  for (const auto& e : fs::directory_iterator(vault_open_commands_data_dir(home), ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("index-") && name.ends_with(".sqlite")) out.insert(name);
  }
  return out;
}

TEST(VaultOpenCommand, ANewFolderBecomesTheVaultAndIsRemembered) {
  TempDir home;
  const std::string path = (home / "vault").string();
  // All three commands run in one process, so the second open meets the session that the first one
  // left open.
  auto out = testing::run_cmd_script(home, {vault_open_commands_open_line(path), vault_open_commands_open_line(path + "/"), R"({"cmd":"vault_get"})"});
  ASSERT_EQ(out.raw.size(), 3u) << out.err;
  const std::string answer = R"({"ok":{"path":)" + Json(path).dump() + R"(,"notes":0,"notebooks":0,"tags":0}})";
  EXPECT_EQ(out.raw[0], answer);
  // The trailing slash names the open vault: its session and its own spelling are kept.
  EXPECT_EQ(out.raw[1], answer);
  EXPECT_EQ(out.raw[2], R"({"ok":{"path":)" + Json(path).dump() + "}}");

  std::string marker = read_bytes(home / "vault" / "vault.json");
  auto parsed = parse_json_text(marker).value();
  // The creation time is the one part that changes between runs, so it is read back and put into
  // the expected text. All other bytes are fixed, including the two-space indent and the missing
  // line end.
  EXPECT_EQ(marker, "{\n  \"created\": " + std::to_string(parsed["created"].get<int64_t>()) +
                        ",\n  \"format\": \"t4vlen-vault\",\n  \"version\": 1\n}");
  for (const char* folder : {"notes", "blobs", "notebooks", "tags", "searches"}) {
    EXPECT_TRUE(fs::is_directory(home / "vault" / folder)) << folder;
  }

  // Two open commands leave one index, named after the first spelling. An index made for the
  // trailing slash would show up here as a second name.
  EXPECT_EQ(index_files(home), std::set<std::string>{index_name(path)});

  fs::path config = vault_open_commands_data_dir(home) / "config.json";
  EXPECT_EQ(read_bytes(config), "{\n  \"lastVault\": " + Json(path).dump() + "\n}");
  struct stat st{};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Stops before diag[0] is read from an empty list.
  ASSERT_FALSE(out.diag.empty());
  EXPECT_TRUE(out.diag[0].starts_with("[time] session_open ")) << out.diag[0];
}

TEST(VaultOpenCommand, AnotherSpellingAfterARestartGetsItsOwnIndex) {
  TempDir home;
  const std::string path = (home / "vault").string();
  auto first = testing::run_cmd_script(home, {vault_open_commands_open_line(path)});
  ASSERT_EQ(first.raw.size(), 1u) << first.err;
  // A second run on the same home has no open session whose spelling could be kept, so the path
  // with the slash is taken as given and answered that way.
  auto second = testing::run_cmd_script(home, {vault_open_commands_open_line(path + "/"), R"({"cmd":"vault_get"})"});
  ASSERT_EQ(second.raw.size(), 2u) << second.err;
  EXPECT_EQ(second.lines[0]["ok"]["path"], path + "/");
  EXPECT_EQ(second.lines[1]["ok"]["path"], path + "/");
  // The first index stays on disk beside the new one; opening under another spelling neither
  // renames nor removes it.
  EXPECT_EQ(index_files(home), (std::set<std::string>{index_name(path), index_name(path + "/")}));
}

TEST(VaultOpenCommand, AFolderThatHoldsSomethingElseIsRefusedAndLeftAlone) {
  TempDir home;
  const fs::path folder = home / "photos";
  write_bytes(folder / "holiday.jpg", "not a vault");
  auto out = testing::run_cmd_script(home, {vault_open_commands_open_line(folder.string()), R"({"cmd":"vault_get"})"});
  ASSERT_EQ(out.raw.size(), 2u) << out.err;
  EXPECT_EQ(out.lines[0], (Json{{"err", folder.string() +
                                            " is not empty and has no vault.json, so it is not a ORVIK Archive vault"}}));
  // From here on the checks show that the refusal came before any side effect: no session, no
  // marker, no vault folders, no index and no remembered path.
  EXPECT_EQ(out.raw[1], R"({"ok":{"path":null}})");
  EXPECT_FALSE(fs::exists(folder / "vault.json"));
  EXPECT_FALSE(fs::exists(folder / "notes"));
  EXPECT_TRUE(index_files(home).empty());
  EXPECT_FALSE(fs::exists(vault_open_commands_data_dir(home) / "config.json"));
}

TEST(VaultOpenCommand, AVaultThatHoldsNotesAndRecordsIsCounted) {
  TempDir home;
  const fs::path vault = home / "vault";
  // This marker has no created field, and the notes folder is absent; the vault must open all the
  // same and count 0 notes.
  write_bytes(vault / "vault.json", R"({"format": "t4vlen-vault", "version": 1})");
  write_bytes(vault / "notebooks" / "nb-1.json", R"({"id": "nb-1", "name": "Work"})");
  write_bytes(vault / "tags" / "tag-1.json", R"({"id": "tag-1", "name": "red"})");
  write_bytes(vault / "tags" / "tag-2.json", R"({"id": "tag-2", "name": "blue"})");
  auto out = testing::run_cmd_script(home, {vault_open_commands_open_line(vault.string())});
  ASSERT_EQ(out.raw.size(), 1u) << out.err;
  // One record file in notebooks and two in tags give the counts 1 and 2.
  EXPECT_EQ(out.raw[0], R"({"ok":{"path":)" + Json(vault.string()).dump() + R"(,"notes":0,"notebooks":1,"tags":2}})");
}

}  // namespace
}  // namespace orvik
