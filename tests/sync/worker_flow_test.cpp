// The sync worker in whole flows: an orvik-cmd device against the reference server, watched
// through its `sync-status` events, its status command and its standard error.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "crypto/key_file.hpp"
#include "support/sync_devices.hpp"
#include "support/temp_dir.hpp"
#include "sync/client.hpp"
#include "sync/db.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Device;

// Runs a device against the reference server and follows it from outside, through its printed
// events, commands, error output and stored data. The device works at its own pace, so the tests
// poll for a named state or line with a time limit instead of expecting it at once. A test
// prepares the server, sets up syncing and any key file, and opens the vault last, since that is
// when syncing begins. Claims made by the device are then compared with the server's request
// counts and files.
constexpr const char* kWorkerFlowToken = "flow-token";
const std::string kWorkerFlowKeyHex = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";

class SyncWorkerFlow : public ::testing::Test, public testing::OneDeviceFlow {
 protected:
  SyncWorkerFlow() : OneDeviceFlow(kWorkerFlowToken) {}
  // A fatal failure here keeps the test body from running, so the tests can rely on a started
  // device and server.
  void SetUp() override { ASSERT_TRUE(start_flow()); }
  void TearDown() override { finish_flow(); }

  fs::path sync_db() const {
    // The name carries the first 12 hex digits of the SHA-1 of the vault path. It has to agree
    // with the device's own naming, or a test would open a different, empty database.
    return device->data_dir() / ("sync-" + sha1_hex(device->vault_dir().string()).substr(0, 12) + ".sqlite");
  }

  // The `sync-status` payloads printed so far.
  std::vector<Json> statuses() const {
    std::vector<Json> out;
    for (const auto& e : device->events()) {
      if (e["event"] == "sync-status") out.push_back(e["payload"]);
    }
    return out;
  }
  // Waits for a `sync-status` event (after the first `after`) in `state`; its payload.
  std::optional<Json> await_state(const std::string& state, size_t after = 0) {
    // Each poll rescans the list from index `after`, which counts `sync-status` events only, not
    // all events. The first match wins. After 30 seconds the result is nullopt, so callers assert
    // it and print the device's error output.
    std::optional<Json> found;
    device->wait_for(
        [&] {
          auto all = statuses();
          for (size_t i = after; i < all.size(); ++i) {
            if (all[i]["state"] == state) {
              found = all[i];
              return true;
            }
          }
          return false;
        },
        30s);
    return found;
  }
  void start_syncing(const std::string& token = kWorkerFlowToken) {
    ASSERT_TRUE(device->configure_sync(url(), token));
    ASSERT_TRUE(device->open_vault());
  }
  int puts() { return server->counts()["PUT /v1/file"]; }
};

TEST_F(SyncWorkerFlow, AFirstCycleEndsIdleAndAChangeOnTheServerStartsAnother) {
  start_syncing();
  auto idle = await_state("idle");
  ASSERT_TRUE(idle) << device->stderr_text();
  EXPECT_TRUE((*idle)["lastSync"].is_number_integer());
  EXPECT_TRUE((*idle)["stage"].is_null());
  EXPECT_FALSE((*idle)["encrypted"].get<bool>());
  auto all = statuses();
  // The list is read after "idle" was seen, so it holds at least that event and the "pulling" that
  // came before it.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0]["state"], "pulling");
  auto status = device->command("sync_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["ok"]["state"], "idle");
  EXPECT_EQ(puts(), 0);

  // Another client stores a file: the long poll wakes the idle device.
  const size_t before = statuses().size();
  // Both waits below skip the events counted before this point. Without that, the first cycle's
  // own "pulling" and "idle" would satisfy them.
  server->seed_file(kWorkerFlowToken, "tags/elsewhere.json", "{}");
  EXPECT_TRUE(await_state("pulling", before));
  EXPECT_TRUE(await_state("idle", before));
}

TEST_F(SyncWorkerFlow, AFileTheServerLostIsSentAgainByTheNextCycle) {
  start_syncing();
  ASSERT_TRUE(await_state("idle")) << device->stderr_text();
  const std::string bytes = R"({"id":"t1","name":"kept here"})";
  testing::write_bytes(device->vault_dir() / "tags/t1.json", bytes);
  // The server gets the same bytes that the device has and then loses them, so the path stays
  // known there but is reported missing.
  server->seed_file(kWorkerFlowToken, "tags/t1.json", bytes);
  server->lose_path(kWorkerFlowToken, "tags/t1.json");
  ASSERT_TRUE(device->command("sync_now"));  // the next cycle begins after the loss
  EXPECT_TRUE(device->wait_for(
      [&] {
        return device->stderr_text().find("[sync] tags/t1.json: missing in the cloud, sending it again") !=
               std::string::npos;
      },
      30s))
      << device->stderr_text();
  // The line comes before the upload: wait until the server holds the file again and no longer
  // reports it missing.
  auto http = std::make_unique<SyncClient>(url(), kWorkerFlowToken);
  EXPECT_TRUE(device->wait_for(
      [&] {
        // The list is asked for through a client of the test's own. A failed request counts as not
        // yet, and the next poll asks again.
        auto missing = http->missing_paths();
        return puts() >= 1 && missing && missing->empty();
      },
      30s))
      << device->stderr_text();
  EXPECT_EQ(server->file(kWorkerFlowToken, "tags/t1.json"), bytes);
}

TEST_F(SyncWorkerFlow, AWrongTokenIsAnError) {
  start_syncing("not-the-token");
  auto error = await_state("error");
  ASSERT_TRUE(error) << device->stderr_text();
  EXPECT_EQ((*error)["error"], "the server did not accept the access token");
}

// A loopback port bound but never listening: connections to it are refused, and no other test's
// server can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets the system pick a free one. getsockname
    // then reads back which port it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  // The port is reserved only while the descriptor is open, so the object has to live as long as
  // the test needs refusals.
  ~ClosedPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(SyncWorkerFlow, AStoppedServerIsOffline) {
  ClosedPort closed;
  ASSERT_TRUE(device->configure_sync(closed.url(), kWorkerFlowToken));
  ASSERT_TRUE(device->open_vault());
  auto offline = await_state("offline");
  ASSERT_TRUE(offline) << device->stderr_text();
  // Only the prefix is compared, because the rest describes the connection failure.
  EXPECT_TRUE((*offline)["error"].get<std::string>().starts_with("offline: ")) << offline->dump();
}

TEST_F(SyncWorkerFlow, AnUnreachableCloudIsOfflineWithoutTheQueryOfItsAddress) {
  testing::FaultSpec fault;
  fault.method = "GET";
  fault.path = "/v1/file";
  // Far more than the cycles of this test can use up, so retries meet the same answer.
  fault.count = 1000;
  fault.status = 503;
  fault.body = R"({"error":"cloud unreachable: https://cloud.example/dav/vault?token=s3cret timed out"})";
  server->add_fault(fault);
  start_syncing();
  auto offline = await_state("offline");
  ASSERT_TRUE(offline) << device->stderr_text();
  EXPECT_EQ((*offline)["error"], "offline: the cloud is out of reach (https://cloud.example/dav/vault timed out)");
  // The line follows the status event.
  const std::string line = "[sync] offline: the cloud is out of reach (https://cloud.example/dav/vault timed out)";
  EXPECT_TRUE(device->wait_for([&] { return device->stderr_text().find(line) != std::string::npos; }, 10s))
      << device->stderr_text();
  // The whole error output is searched, not just the expected line, so the marker may not appear
  // in any other message either.
  const std::string err = device->stderr_text();
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
}

TEST_F(SyncWorkerFlow, TheMatchingDeviceKeySyncsEncryptedAnotherStopsLocked) {
  const SecureBytes key(from_hex(kWorkerFlowKeyHex).value());
  // This key file wraps the same key that the device is given below, which is what makes the two
  // match.
  server->seed_file(kWorkerFlowToken, "keys/vault-key.json", crypto::create_vault_key_file("pw", key).value().dump(2));
  ASSERT_TRUE(device->configure_sync(url(), kWorkerFlowToken));
  testing::write_bytes(device_key_file(), kWorkerFlowKeyHex + "\n");
  ASSERT_TRUE(device->open_vault());
  auto idle = await_state("idle");
  ASSERT_TRUE(idle) << device->stderr_text();
  EXPECT_TRUE((*idle)["encrypted"].get<bool>());

  // Another device key: stopped before anything is sent.
  ASSERT_EQ(device->finish(), 0);
  // 64 digits of "1" are well-formed hex for 32 bytes, so the device reads a valid key that
  // differs from the server's, not a damaged file.
  testing::write_bytes(device_key_file(), std::string(64, '1') + "\n");
  ASSERT_TRUE(device->start());
  ASSERT_TRUE(device->open_vault());
  auto locked = await_state("locked");
  ASSERT_TRUE(locked) << device->stderr_text();
  EXPECT_EQ((*locked)["error"], "this device's vault key does not match the server: enter the vault password again");
  EXPECT_TRUE((*locked)["locked"].get<bool>());
  EXPECT_FALSE((*locked)["encrypted"].get<bool>());
  // Neither run of the device has uploaded through this route: the first had nothing to send and
  // the second stopped at the key check.
  EXPECT_EQ(puts(), 0);
}

TEST_F(SyncWorkerFlow, ICloudModeOnAPlainServerSetsEncryptionUp) {
  ASSERT_TRUE(device->configure_sync(url(), kWorkerFlowToken));
  // The URL and token are stored by the call before. This command names only the mode and the
  // folder.
  auto icloud = device->command("sync_config_set", Json{{"mode", "icloud"}, {"folder", device->vault_dir().string()}});
  ASSERT_TRUE(icloud && icloud->contains("ok")) << (icloud ? icloud->dump() : icloud.error());
  ASSERT_TRUE(device->open_vault());
  auto idle = await_state("idle");
  ASSERT_TRUE(idle) << device->stderr_text();
  EXPECT_TRUE((*idle)["encrypted"].get<bool>());

  auto file = server->file(kWorkerFlowToken, "keys/vault-key.json");
  ASSERT_TRUE(file);
  auto parsed = parse_json_text(*file);
  ASSERT_TRUE(parsed);
  // Parsing and dumping again with an indent of two must give the same bytes, which fixes the
  // layout of the stored file as well as its content.
  EXPECT_EQ(*file, parsed->dump(2));
  EXPECT_TRUE((*parsed)["kid"].is_string());
  auto db = open_sync_db(sync_db().string());
  ASSERT_TRUE(db) << db.error();
  // The migration is still marked as running although the device already reports "idle" and
  // encrypted.
  EXPECT_EQ(sync_kv_get(*db, "migrate"), "running");
  EXPECT_EQ(sync_kv_get(*db, "enc"), "on");
  EXPECT_NE(device->stderr_text().find("[sync] iCloud: the vault is encrypted with a new key, kept in iCloud Keychain"),
            std::string::npos);
}

}  // namespace
}  // namespace orvik
