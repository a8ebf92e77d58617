// The vault commands as the page calls them, through the headless command runner.
#include <gtest/gtest.h>

#include "support/cmd_runner.hpp"

namespace orvik {
namespace {

using testing::TempDir;

TEST(VaultCommands, ProbeAndGetAnswerInTheirKeyOrder) {
  TempDir home;
  auto vault = home / "vault";
  // The marker starts with a UTF-8 byte-order mark, and the first probe must still answer isVault
  // true.
  testing::write_bytes(vault / "vault.json", "\xEF\xBB\xBF{\"format\": \"t4vlen-vault\", \"version\": 1}");
  testing::write_bytes(vault / "notes/ab/abc/note.json", "{}");
  auto out = testing::run_cmd_script(home, {
      R"({"cmd":"vault_probe","args":{"path":")" + vault.string() + R"("}})",
      R"({"cmd":"vault_probe","args":{"path":")" + (home / "missing").string() + R"("}})",
      R"({"cmd":"vault_probe","args":{}})",
      R"({"cmd":"vault_get"})",
  });
  ASSERT_EQ(out.raw.size(), 4u) << out.err;
  // Raw text is compared because the order of the keys is part of the expectation, which a
  // comparison of parsed objects would not see.
  EXPECT_EQ(out.raw[0], R"({"ok":{"exists":true,"isVault":true,"notes":1,"writable":true,"error":null}})");
  EXPECT_EQ(out.raw[1], R"({"ok":{"exists":false,"isVault":false,"notes":null,"writable":false,"error":null}})");
  EXPECT_NE(out.raw[2].find("missing required key path"), std::string::npos) << out.raw[2];
  // Probing does not open anything: after three probes, one of them on a real vault, the path is
  // still null.
  EXPECT_EQ(out.raw[3], R"({"ok":{"path":null}})");
}

}  // namespace
}  // namespace orvik
