// The server as an executable driven with curl and by the client, and two devices beside it.
#include <gtest/gtest.h>

#include "support/sync_devices.hpp"
#include "support/temp_dir.hpp"
#include "sync/client.hpp"
#include "util/child.hpp"
#include "util/digest.hpp"

namespace orvik {
namespace {

using testing::ServerProcess;
using testing::TempDir;
using testing::TwoDevices;

// Drives the sync server from outside, as a client on the network would. The first two tests start
// the executable on loopback and send it requests with curl and through SyncClient, so both have
// to see the same stored state. The last one starts two devices next to a server, once inside the
// test process and once as an executable, and checks that their vaults and data folders stay
// apart. Servers and devices are ended by an explicit call whose result must be 0.
struct CurlResult {
  std::string body;
  std::string status;
};

// curl(1) against the loopback server; the body and the status code.
CurlResult curl(const std::vector<std::string>& args) {
  // The --noproxy option keeps a proxy set in the environment out of the way, and -w writes the
  // status code on a line of its own after the body.
  std::vector<std::string> argv{"curl", "-s", "--noproxy", "127.0.0.1", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  // A server that hangs fails the test after twenty seconds instead of blocking the run.
  options.limit = std::chrono::milliseconds(20000);
  auto out = run_child_with_timeout(argv, options);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  // The last newline is the one from -w, so a body with newlines of its own stays whole: hello,
  // newline, 200 splits into hello and 200.
  auto nl = out->out.rfind('\n');
  return {out->out.substr(0, nl), out->out.substr(nl + 1)};
}

// The steps build on each other: the file stored first is the one that the later reads, conflicts
// and journal checks refer to.
TEST(SyncServerExe, DrivenWithCurlAndByTheClient) {
  TempDir logs;
  auto server = ServerProcess::start(logs.path(), {"--token", "secret-token", "--admin-token", "admin-secret"});
  ASSERT_TRUE(server) << server.error();
  const std::string base = (*server)->base_url();
  const std::string auth = "Authorization: Bearer secret-token";
  // With base=new a PUT may only create the file. Sending to the same address again therefore
  // gives 409 and the hash of what is stored.
  const std::string url = base + "/v1/file?path=tags%2Fx.json&base=new";

  auto put = curl({"-X", "PUT", "-H", auth, "--data-binary", "hello", url});
  EXPECT_EQ(put.status, "200");
  EXPECT_EQ(put.body, Json({{"sha256", sha256_hex("hello")}}).dump());
  auto get = curl({"-H", auth, base + "/v1/file?path=tags%2Fx.json"});
  EXPECT_EQ(get.status, "200");
  EXPECT_EQ(get.body, "hello");
  auto again = curl({"-X", "PUT", "-H", auth, "--data-binary", "other", url});
  EXPECT_EQ(again.status, "409");
  EXPECT_EQ(again.body, Json({{"current", sha256_hex("hello")}}).dump());
  auto changes = curl({"-H", auth, base + "/v1/changes?since=0&limit=500"});
  EXPECT_EQ(changes.status, "200");
  EXPECT_EQ(parse_json_text(changes.body).value()["changes"][0]["path"], "tags/x.json");
  auto anonymous = curl({base + "/v1/changes?since=0&limit=500"});
  EXPECT_EQ(anonymous.status, "401");
  EXPECT_EQ(anonymous.body, R"({"error":"unauthorized"})");

  // The admin API answers only to its own token.
  EXPECT_EQ(curl({"-H", auth, base + "/admin/counts"}).status, "401");
  EXPECT_EQ(curl({base + "/admin/counts"}).status, "401");
  auto counts = curl({"-H", "Authorization: Bearer admin-secret", base + "/admin/counts"});
  // The refused PUT is counted along with the one that succeeded.
  EXPECT_EQ(parse_json_text(counts.body).value()["PUT /v1/file"], 2);
  // The fault is used up by the first request it matches: the client's first call for changes
  // fails with it and the later one gets a normal answer.
  auto fault = curl({"-X", "POST", "-H", "Authorization: Bearer admin-secret", "--data",
                     R"({"kind":"status","status":507,"body":"{}","path":"/v1/changes"})", base + "/admin/fault"});
  EXPECT_EQ(fault.status, "200");

  // This address ends in a slash and the one for the wrong token does not; the client has to reach
  // the server with both.
  SyncClient client(base + "/", "secret-token");
  EXPECT_EQ(sync_error_text(client.changes_page(0).error()), "server disk full");
  EXPECT_EQ(client.server_get_file("tags/x.json").value(), "hello");
  // No base hash means the same as base=new. A conflict comes back as a value and not as an error,
  // with the hash of the server's version.
  EXPECT_EQ(client.put_file("tags/x.json", std::nullopt, "other").value(),
            (PutOutcome{PutOutcome::Kind::Conflict, "", sha256_hex("hello")}));
  // There is still a single entry, so neither refused PUT reached the journal.
  EXPECT_EQ(client.changes_page(0).value().changes.size(), 1u);
  EXPECT_EQ(SyncClient(base, "wrong").changes_page(0).error(), SyncError::auth());

  EXPECT_EQ((*server)->stop(), 0);
}

// Started without an admin token, the server has no admin API: no token, however well known,
// reaches its faults.
TEST(SyncServerExe, WithoutAnAdminTokenTheAdminApiIsOff) {
  TempDir logs;
  auto server = ServerProcess::start(logs.path(), {"--token", "secret-token"});
  ASSERT_TRUE(server) << server.error();
  const std::string base = (*server)->base_url();
  // The empty token is there because an unset admin token must not be taken for one that equals
  // the empty string.
  for (const std::string auth : {"Authorization: Bearer admin-token", "Authorization: Bearer ",
                                 "Authorization: Bearer secret-token"}) {
    SCOPED_TRACE(auth);
    // Where the admin API is on, a wrong token gets 401; 404 shows that there is nothing to log in
    // to.
    EXPECT_EQ(curl({"-H", auth, base + "/admin/counts"}).status, "404");
    auto fault = curl({"-X", "POST", "-H", auth, "--data", R"({"kind":"status","status":507,"path":"/v1/changes"})",
                       base + "/admin/fault"});
    EXPECT_EQ(fault.status, "404");
  }
  EXPECT_EQ(curl({base + "/admin/counts"}).status, "404");
  // No fault was set: the journal answers.
  EXPECT_TRUE(SyncClient(base, "secret-token").changes_page(0));
  EXPECT_EQ((*server)->stop(), 0);
}

TEST(SyncDevices, TwoDevicesEachOpenTheirOwnVault) {
  for (auto kind : {TwoDevices::ServerKind::InProcess, TwoDevices::ServerKind::Executable}) {
    TwoDevices devices(kind);
    auto started = devices.start();
    ASSERT_TRUE(started) << started.error();
    for (auto* device : {&devices.a(), &devices.b()}) {
      auto opened = device->open_vault();
      ASSERT_TRUE(opened) << opened.error();
      // Here the path is at the top of the result, while the answer to a plain command carries it
      // one level down, under ok.
      EXPECT_EQ((*opened)["path"], device->vault_dir().string());
      EXPECT_TRUE(std::filesystem::exists(device->vault_dir() / "vault.json"));
      EXPECT_TRUE(std::filesystem::is_directory(device->data_dir()));
    }
    // Each device remembers its vault in its own data folder; with a shared one they would mix up
    // their vaults.
    EXPECT_NE(devices.a().data_dir(), devices.b().data_dir());
    // Each remembers its own vault.
    auto got = devices.b().command("vault_get");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["ok"]["path"], devices.b().vault_dir().string());

    // The server the devices would sync with answers on loopback.
    SyncClient client(devices.base_url(), TwoDevices::kToken);
    EXPECT_TRUE(client.changes_page(0)) << devices.base_url();
    // A condition that never holds ends at its deadline.
    EXPECT_FALSE(devices.a().wait_for([] { return false; }, std::chrono::milliseconds(100)));
    EXPECT_EQ(devices.a().finish(), 0);
    EXPECT_EQ(devices.b().finish(), 0);
  }
}

}  // namespace
}  // namespace orvik
