// The note-lock commands as the page drives them, through the headless command runner on a vault
// that orvik-lockfix prepared as an earlier version would have left it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/child.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::cmd_line;
using testing::TempDir;

constexpr const char* kUniversalPassword = "first universal";

class NotelockCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runner creates the vault; lockfix then leaves a universal key pair in it.
    auto created = run({cmd_line("vault_open", {{"path", vault().string()}})});
    ASSERT_TRUE(created[0].contains("ok")) << created[0].dump();
    auto made = run_child_with_timeout({ORVIK_LOCKFIX_EXE, "universal", vault().string(), "--at", "1000"},
                                       ChildOptions{.stdin_bytes = kUniversalPassword});
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->exit_code, 0) << made->err;
    pair = parse_json_text(made->out).value();
  }

  std::vector<Json> run(const std::vector<std::string>& script) {
    auto out = testing::run_cmd_script(home, script);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.lines.size(), script.size()) << out.err;
    err = out.err;
    raw = out.raw;
    return out.lines;
  }
  std::vector<Json> run_on_vault(std::vector<std::string> script) {
    script.insert(script.begin(), cmd_line("vault_open", {{"path", vault().string()}}));
    auto lines = run(script);
    if (!lines.empty()) lines.erase(lines.begin());
    if (!raw.empty()) raw.erase(raw.begin());
    return lines;
  }

  fs::path vault() const { return home / "vault"; }
  fs::path data() const { return home / "data" / "biz.orvik.archive"; }
  Json vault_json() const { return read_json_file(vault() / "vault.json").value(); }
  static unsigned mode_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  TempDir home;
  Json pair;
  std::string err;
  std::vector<std::string> raw;  // the answer lines as printed, keys in the order sent
};

Json ok(const Json& line) {
  EXPECT_TRUE(line.contains("ok")) << line.dump();
  return line.value("ok", Json("<error>"));
}
std::string error(const Json& line) {
  EXPECT_TRUE(line.contains("err")) << line.dump();
  return line.value("err", std::string("<answered>"));
}

TEST_F(NotelockCommands, StatusFilesThePairAndTheUniversalPasswordChanges) {
  const Json before = vault_json();
  auto out = run_on_vault({
      cmd_line("note_lock_status"),
      cmd_line("note_lock_universal_change", {{"old", "wrong"}, {"new", "seven!!"}}),
      cmd_line("note_lock_universal_change", {{"old", "wrong password"}, {"new", "a new password"}}),
      cmd_line("note_lock_universal_set", {{"password", "whatever it is"}, {"force", true}}),
      cmd_line("note_lock_universal_set", {{"password", "whatever it is"}}),
      cmd_line("note_lock_status"),
  });
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(raw[0], R"({"ok":{"universal":true,"universalOpen":false,"archiveError":null}})");
  EXPECT_EQ(error(out[1]), "the password must be at least 8 characters");
  EXPECT_EQ(error(out[2]), "wrong password");
  const std::string refusal = "the universal password is no longer supported; encrypt the notebook with its own password";
  EXPECT_EQ(error(out[3]), refusal);
  EXPECT_EQ(error(out[4]), refusal);
  EXPECT_EQ(ok(out[5])["universalOpen"], false);
  EXPECT_EQ(vault_json(), before);

  // Reading vault.json filed the pair into this device's archive, privately.
  const fs::path archive = data() / "note-key-archive.json";
  ASSERT_TRUE(fs::exists(archive)) << err;
  EXPECT_EQ(mode_of(archive), 0600u);
  const Json blocks = read_json_file(archive).value()["blocks"];
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]["block"], before["notePassword"]);

  out = run_on_vault({
      cmd_line("note_lock_universal_change", {{"old", kUniversalPassword}, {"new", "a new password"}}),
      cmd_line("note_lock_status"),
      cmd_line("note_lock_touch"),
      cmd_line("note_lock_lock"),
      cmd_line("note_lock_status"),
      cmd_line("note_lock_touch"),
  });
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(ok(out[0]), nullptr);
  EXPECT_EQ(ok(out[1])["universalOpen"], true);
  EXPECT_EQ(ok(out[2]), true);
  EXPECT_EQ(ok(out[3]), nullptr);
  EXPECT_EQ(ok(out[4])["universalOpen"], false);
  EXPECT_EQ(ok(out[5]), false);

  // The pair is kept, re-wrapped, stamped later; the earlier wrapping stays on the device.
  const Json after = vault_json();
  EXPECT_EQ(after["notePassword"]["public"], pair["public"]);
  EXPECT_NE(after["notePassword"]["secret"], before["notePassword"]["secret"]);
  EXPECT_GT(after["notePassword"]["at"].get<int64_t>(), 1000);
  const Json archived = read_json_file(archive).value()["blocks"];
  ASSERT_EQ(archived.size(), 2u);
  EXPECT_EQ(archived[0]["block"], before["notePassword"]);
  EXPECT_EQ(archived[1]["block"], after["notePassword"]);

  // Proving the password pinned the vault's key.
  const fs::path pins = data() / "note-key-pins.json";
  ASSERT_TRUE(fs::exists(pins));
  EXPECT_EQ(mode_of(pins), 0600u);
  const Json pinned = read_json_file(pins).value();
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned.begin().value(), pair["fingerprint"]);
  EXPECT_EQ(pinned.begin().key(), fs::canonical(vault()).string());
}

TEST_F(NotelockCommands, WithoutAVaultAndTheSchemeForANameNotInMemory) {
  const std::string name = sha256_hex("not in memory");
  auto out = run({
      cmd_line("note_lock_lock"),
      cmd_line("note_lock_status"),
      cmd_line("note_lock_touch"),
      cmd_line("note_lock_universal_change", {{"old", "whatever1"}, {"new", "whatever2"}}),
      Json{{"uri", "notelock://localhost/" + name}}.dump(),
      Json{{"uri", "nothing:here"}}.dump(),
  });
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(ok(out[0]), nullptr);
  EXPECT_EQ(error(out[1]), "no vault is open");
  EXPECT_EQ(error(out[2]), "no vault is open");
  EXPECT_EQ(error(out[3]), "no vault is open");
  EXPECT_EQ(raw[4],
            R"({"ok":{"status":404,"headers":{"Cache-Control":"no-store","Access-Control-Allow-Origin":"*"},"length":0,)"
            R"("sha256":")" + sha256_hex("") + R"("}})");
  EXPECT_EQ(error(out[5]), "orvik-cmd: no scheme nothing is registered");
}

TEST_F(NotelockCommands, LockfixLeavesRetiredPairsAndCopies) {
  auto retired = run_child_with_timeout({ORVIK_LOCKFIX_EXE, "universal", vault().string(), "--retired"},
                                        ChildOptions{.stdin_bytes = "an older password"});
  ASSERT_TRUE(retired);
  ASSERT_EQ(retired->exit_code, 0) << retired->err;
  for (const auto& args : std::vector<std::vector<std::string>>{{"vault 2.json"}, {"vault~1.json", "--stversions"}}) {
    std::vector<std::string> argv = {ORVIK_LOCKFIX_EXE, "copy", vault().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto copied = run_child_with_timeout(argv, ChildOptions{});
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->exit_code, 0) << copied->err;
  }
  const Json value = vault_json();
  EXPECT_EQ(value["notePassword"]["public"], pair["public"]);
  EXPECT_EQ(value["notePassword"]["at"], 1000);
  ASSERT_EQ(value["notePasswordRetired"].size(), 1u);
  EXPECT_EQ(value["notePasswordRetired"][0]["public"], parse_json_text(retired->out).value()["public"]);
  EXPECT_EQ(read_json_file(vault() / "vault 2.json").value(), value);
  EXPECT_EQ(read_json_file(vault() / ".stversions" / "vault~1.json").value(), value);

  // Both pairs of vault.json are filed by the first status.
  auto out = run_on_vault({cmd_line("note_lock_status")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(read_json_file(data() / "note-key-archive.json").value()["blocks"].size(), 2u);
}

}  // namespace
}  // namespace orvik
