// Sync settings, the engine they start and the device key store, in whole flows: orvik-cmd devices
// against the reference server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/sync_devices.hpp"
#include "support/temp_dir.hpp"
#include "sync/db.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::Device;
using testing::SyncServer;
using testing::SyncServerOptions;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Runs whole command sequences through one device process and checks the answers as well as what
// they leave in the config file, the secret store, the key file and the sync database. A test
// configures sync first and opens the vault after that, because sync_status stays null until the
// vault is open. An answer has two layers: the outer expected tells whether the exchange worked,
// and the ok or err member inside tells how the command ended. The helpers below unwrap one layer
// after the other.
constexpr const char* kSettingsFlowToken = "flow-token";
const std::string kKeyHex = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";

// Masks off the file type bits, so a regular file with st_mode 0100600 compares equal to 0600. If
// stat fails, the zeroed struct gives 0 and the test goes on with a recorded failure.
unsigned settings_flow_mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Returns null both for a command that answered ok with null and for one that failed. An is_null()
// check is therefore meaningful just because the failure has already been recorded here.
Json settings_flow_ok_of(const std::expected<Json, std::string>& answer) {
  EXPECT_TRUE(answer) << answer.error();
  if (!answer) return nullptr;
  EXPECT_TRUE(answer->contains("ok")) << answer->dump();
  return answer->value("ok", Json());
}

// A command that succeeded gives "<no error>", so the caller's comparison fails with readable text
// instead of throwing on the absent member.
std::string err_of(const std::expected<Json, std::string>& answer) {
  EXPECT_TRUE(answer) << answer.error();
  if (!answer || !answer->contains("err")) return "<no error>";
  return (*answer)["err"].get<std::string>();
}

// Builds a raw line for device->send, not a command. Values cross as hex in both directions, and
// the hex member is left out when empty, as in a get.
Json secret_line(const std::string& op, const std::string& service, const std::string& account,
                 const std::string& hex = "") {
  Json spec{{"op", op}, {"service", service}, {"account", account}};
  if (!hex.empty()) spec["hex"] = hex;
  return Json{{"secret", spec}};
}

class SyncSettingsFlow : public ::testing::Test, public testing::OneDeviceFlow {
 protected:
  SyncSettingsFlow() : OneDeviceFlow(kSettingsFlowToken) {}
  // A fatal failure here makes gtest skip the test body, so no test talks to a device that did not
  // start.
  void SetUp() override { ASSERT_TRUE(start_flow()); }
  void TearDown() override { finish_flow(); }
  fs::path key_file() const { return device_key_file(); }
};

TEST_F(SyncSettingsFlow, ServerModeRunsAnEngineAndLocalStopsItAtOnce) {
  Json defaults = settings_flow_ok_of(device->command("sync_config_get"));
  EXPECT_EQ(defaults["mode"], "local");
  EXPECT_EQ(defaults["hasToken"], false);
  EXPECT_EQ(defaults["folder"], (device->home() / "Documents" / "ORVIK Archive").string());

  // The trailing slash is deliberate: the settings keep the address as typed, while the sync
  // database records it without the slash.
  Json set = settings_flow_ok_of(device->command("sync_config_set", Json{{"mode", "server"},
                                                           {"url", url() + "/"},
                                                           {"token", kSettingsFlowToken},
                                                           {"device", "desk"},
                                                           {"folder", vault()}}));
  EXPECT_EQ(set, (Json{{"path", vault()}}));
  const fs::path config = device->data_dir() / "config.json";
  EXPECT_EQ(settings_flow_mode_of(config), 0600u);
  EXPECT_EQ(read_bytes(config).find(kSettingsFlowToken), std::string::npos);
  EXPECT_EQ(settings_flow_ok_of(device->command("sync_config_get"))["hasToken"], true);
  // The token is absent from config.json and has to be found in the secret store instead, hex
  // encoded.
  EXPECT_EQ(settings_flow_ok_of(device->send(secret_line("get", "biz.orvik.archive.sync", "token"))),
            Json(to_hex(std::string_view(kSettingsFlowToken))));

  // Saving the settings starts no engine by itself; the status becomes an object after the vault
  // is opened.
  EXPECT_TRUE(settings_flow_ok_of(device->command("sync_status")).is_null());
  ASSERT_TRUE(device->open_vault());
  Json status = settings_flow_ok_of(device->command("sync_status"));
  ASSERT_TRUE(status.is_object()) << status.dump();
  // The worker's first cycle may already be under way (the server holds nothing for it).
  EXPECT_TRUE(status["state"] == "starting" || status["state"] == "pulling" || status["state"] == "idle")
      << status.dump();
  EXPECT_TRUE(settings_flow_ok_of(device->command("sync_now")).is_null());
  EXPECT_TRUE(settings_flow_ok_of(device->command("sync_wake")).is_null());
  {
    // The database name carries the first 12 hex digits of the SHA-1 of the vault path, so the
    // test can find the file from the path alone. The inner scope closes this second connection
    // before the mode changes.
    auto db = open_sync_db((device->data_dir() / ("sync-" + sha1_hex(vault()).substr(0, 12) + ".sqlite")).string());
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(sync_kv_get(*db, "server"), url());
  }

  // The engine stops with this command, without the vault being reopened. Address and token stay
  // stored for a later return to server mode.
  EXPECT_EQ(settings_flow_ok_of(device->command("sync_config_set", Json{{"mode", "local"}})), (Json{{"path", nullptr}}));
  EXPECT_TRUE(settings_flow_ok_of(device->command("sync_status")).is_null());
  EXPECT_EQ(err_of(device->command("sync_now")), "sync with the server is off");
  Json local = settings_flow_ok_of(device->command("sync_config_get"));
  EXPECT_EQ(local["url"], url() + "/");
  EXPECT_EQ(local["hasToken"], true);
  // Opening the vault again in local mode must not bring the engine back.
  ASSERT_TRUE(device->open_vault());
  EXPECT_TRUE(settings_flow_ok_of(device->command("sync_status")).is_null());

  // Back to the server after a restart: the harness puts the token back into the new process.
  ASSERT_TRUE(device->configure_sync(url(), kSettingsFlowToken));
  EXPECT_EQ(device->finish(), 0);
  ASSERT_TRUE(device->start());
  EXPECT_EQ(settings_flow_ok_of(device->command("sync_config_get"))["hasToken"], true);
  ASSERT_TRUE(device->open_vault());
  EXPECT_TRUE(settings_flow_ok_of(device->command("sync_status")).is_object());
}

TEST_F(SyncSettingsFlow, AKeychainItemMovesIntoTheKeyFileAndADamagedFileKeepsSyncOff) {
  ASSERT_TRUE(device->configure_sync(url(), kSettingsFlowToken));
  // The vault key's account is the server address and the vault path joined by a bar, so the same
  // vault on another server has a separate item.
  EXPECT_TRUE(settings_flow_ok_of(device->send(
                        secret_line("set", "biz.orvik.archive.vaultkey", url() + "|" + vault(), kKeyHex)))
                  .is_null());
  ASSERT_TRUE(device->open_vault());
  // Opening the vault does the move: the file gets the hex digits and a newline, and the item is
  // then gone from the store.
  EXPECT_EQ(read_bytes(key_file()), kKeyHex + "\n");
  EXPECT_EQ(settings_flow_mode_of(key_file()), 0600u);
  EXPECT_TRUE(settings_flow_ok_of(device->send(secret_line("get", "biz.orvik.archive.vaultkey", url() + "|" + vault()))).is_null());
  EXPECT_NE(device->stderr_text().find("[crypto] ключ перенесён из связки ключей в " + key_file().string()),
            std::string::npos)
      << device->stderr_text();
  EXPECT_TRUE(settings_flow_ok_of(device->command("sync_status")).is_object());

  EXPECT_EQ(device->finish(), 0);
  // Ten bytes that are not hex stand for damage. Opening must fail with the file's path, start no
  // engine and leave the bytes as they are, not write a new key over them.
  write_bytes(key_file(), "not a key\n");
  ASSERT_TRUE(device->start());
  auto opened = device->command("vault_open", Json{{"path", vault()}});
  EXPECT_EQ(err_of(opened), key_file().string() + ": not 32 bytes of hex");
  EXPECT_TRUE(settings_flow_ok_of(device->command("sync_status")).is_null());
  EXPECT_EQ(read_bytes(key_file()), "not a key\n");
}

}  // namespace
}  // namespace orvik
