// The sync settings record: its reader, where its secrets live, and the two panel commands driven
// through the dispatcher as the page drives them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "app/app_state.hpp"
#include "commands/dispatch.hpp"
#include "config/config_file.hpp"
#include "app/lib.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "sync/config.hpp"
#include "util/unicode_text.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Checks how the stored sync record becomes a SyncConfig and how the get and set commands answer
// from it and rewrite it. The reader tests write a config.json into a temporary directory and read
// it together with a memory secret store. The command tests go through invoke_command in a fake
// app whose state shares its secret store with the fixture, so a test can inspect that store or
// make it fail. The default folder depends on HOME, which belongs to the whole process, so a test
// that compares the folder replaces HOME for a scope and the old value comes back at its end.
class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    // The old value is copied into a string because the pointer from getenv may not outlive the
    // setenv below.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value) ::setenv("HOME", value, 1);
    else ::unsetenv("HOME");
  }
  ~ScopedHome() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  // Empty when HOME was not set at all, which the destructor restores with unsetenv; an empty
  // string would be a different state.
  std::optional<std::string> saved_;
};

// Overwrites the same config.json on each call, so one directory serves a whole table of cases.
SyncConfig settings_read_text(const TempDir& dir, const std::string& text, const SecretStore& secrets) {
  write_bytes(dir / "config.json", text);
  return read_sync_config(dir / "config.json", secrets);
}

TEST(SyncConfigReader, WrongTypesRemovedModesAndSecrets) {
  TempDir dir;
  MemorySecretStore secrets;
  // Both secrets are in the store from the start, so a case that expects an empty token shows that
  // the record was rejected, not that nothing was stored.
  ASSERT_TRUE(secrets.set(sync_token_item(), "stored-token"));
  ASSERT_TRUE(secrets.set(sync_cloud_password_item(), "stored-password"));

  struct Case {
    const char* name;
    const char* file;
    std::string mode, url, token, cloud_url, cloud_password, removed;
    // Three states: true, false, and no value for a member that is null or absent.
    std::optional<bool> titles;
  };
  // One known member of the wrong type empties the whole record. With url 5 the valid mode
  // "server" is lost too, and the token reads as "" although the store holds "stored-token". A
  // null osyncTitles is a legal value, a null mode is not, and an unknown member such as extra may
  // have any type. A token in the file goes before the stored one and is not trimmed, so three
  // spaces stay three spaces.
  const Case cases[] = {
      {"no file member", R"({"window":{}})", "", "", "", "", "", "", std::nullopt},
      {"url a number", R"({"sync":{"mode":"server","url":5}})", "", "", "", "", "", "", std::nullopt},
      {"mode null", R"({"sync":{"mode":null,"url":"u"}})", "", "", "", "", "", "", std::nullopt},
      {"osyncRequested a text", R"({"sync":{"mode":"server","osyncRequested":"yes"}})", "", "", "", "", "", "",
       std::nullopt},
      {"osyncTitles a number", R"({"sync":{"mode":"server","osyncTitles":1}})", "", "", "", "", "", "",
       std::nullopt},
      {"osyncTitles null", R"({"sync":{"mode":"server","url":"u","osyncTitles":null}})", "server", "u",
       "stored-token", "", "stored-password", "", std::nullopt},
      {"osyncTitles true", R"({"sync":{"mode":"server","osyncTitles":true}})", "server", "", "stored-token", "",
       "stored-password", "", true},
      {"token in the file wins", R"({"sync":{"mode":"server","token":"file-token"}})", "server", "", "file-token",
       "", "stored-password", "", std::nullopt},
      {"token of spaces in the file", R"({"sync":{"mode":"server","token":"   "}})", "server", "", "   ", "",
       "stored-password", "", std::nullopt},
      {"unknown members ignored", R"({"sync":{"mode":"webdav","extra":5,"cloudUrl":"https://d"}})", "webdav", "",
       "stored-token", "https://d", "stored-password", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SyncConfig got = settings_read_text(dir, c.file, secrets);
    EXPECT_EQ(got.mode, c.mode) << c.name;
    EXPECT_EQ(got.url, c.url) << c.name;
    EXPECT_EQ(got.token, c.token) << c.name;
    EXPECT_EQ(got.cloud_url, c.cloud_url) << c.name;
    EXPECT_EQ(got.cloud_password, c.cloud_password) << c.name;
    EXPECT_EQ(got.removed, c.removed) << c.name;
    EXPECT_EQ(got.osync_titles, c.titles) << c.name;
  }

  // A mode that is no longer supported reads as local, with its name kept in removed so the panel
  // can mention it. The cloud fields are dropped, including the password that is still in the
  // store, while the server url has nothing to do with that cloud and survives.
  for (const char* removed : {"yandex", "pcloud", "dropbox"}) {
    SyncConfig got = settings_read_text(dir,
                               Json{{"sync",
                                     {{"mode", removed},
                                      {"cloudUrl", "https://dav"},
                                      {"cloudUser", "me"},
                                      {"cloudFolder", "F"},
                                      {"url", "https://s"}}}}
                                   .dump(),
                               secrets);
    EXPECT_EQ(got.mode, "local") << removed;
    EXPECT_EQ(got.removed, removed);
    EXPECT_EQ(got.cloud_url, "");
    EXPECT_EQ(got.cloud_user, "");
    EXPECT_EQ(got.cloud_folder, "");
    EXPECT_EQ(got.cloud_password, "");
    EXPECT_EQ(got.url, "https://s");
  }

  // A store that cannot be read reads as empty.
  secrets.fail(MemorySecretStore::Op::Get, "locked");
  // The record itself is still read when the store fails; the token is just empty, with no error
  // for the caller.
  EXPECT_EQ(settings_read_text(dir, R"({"sync":{"mode":"server"}})", secrets).token, "");
  // Text that does not parse gives an empty mode, which differs from an explicit "local".
  EXPECT_EQ(settings_read_text(dir, "not json", secrets).mode, "");
}

TEST(SyncConfigReader, DefaultFolderFollowsHome) {
  {
    // This scope ends before HOME is unset below, so the two replacements do not overlap.
    ScopedHome home("/home/someone");
    EXPECT_EQ(default_sync_folder("/data"), fs::path("/home/someone/Documents/ORVIK Archive"));
  }
  // Without HOME the folder falls back to vault-cache under the data directory passed in.
  ScopedHome none(nullptr);
  EXPECT_EQ(default_sync_folder("/data"), fs::path("/data/vault-cache"));
}

TEST(SyncConfigReader, ServerIdentity) {
  struct Case {
    const char* url;
    const char* migrated_from;
    const char* identity;
  };
  const Case cases[] = {
      {"https://s.example/sync", "", "https://s.example/sync"},
      {" https://s.example/sync/// ", "", "https://s.example/sync"},
      {"https://s.example/sync///", "https://old.example/", "https://old.example/"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SyncConfig config;
    config.url = c.url;
    config.migrated_from = c.migrated_from;
    EXPECT_EQ(sync_server_identity(config), c.identity) << c.url;
  }
}

class SyncConfigCommands : public ::testing::Test {
 protected:
  // The members below are initialized before this body runs, so dir and secrets are ready for the
  // state. The state must be managed by the app before the first call, since the commands work on
  // it.
  SyncConfigCommands() {
    AppBuilder builder;
    builder.invoke_handler = invoke_command;
    app = FakeShell().build_fake(std::move(builder), AppContext{}).value();
    state = std::make_shared<AppState>(dir / "data", dir / "cache", secrets);
    app->state().manage(state);
  }

  // The command answers through a future; an answer that takes longer than 20 seconds is recorded
  // as a failure. Without args the command gets an empty object, not null.
  InvokeAnswer call(const std::string& name, const Json& args = Json::object()) {
    auto future = app->invoke(name, args);
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
  }

  fs::path config_path() const { return dir / "data" / "config.json"; }
  // Parses the file anew on each call, so it shows what reached the disk and not what the app
  // holds in memory. A missing or damaged file throws from value().
  Json file_sync() { return parse_json_text(read_bytes(config_path())).value()["sync"]; }
  std::string stored(const SecretItem& item) {
    auto got = secrets->get(item).value();
    return got ? std::string(got->view()) : "<none>";
  }

  // Declared first and so destroyed last: the directory outlives the app and the state that use
  // it.
  TempDir dir;
  // The same store object goes to AppState, so fail() called by a test takes effect inside the
  // commands.
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::unique_ptr<FakeApp> app;
  std::shared_ptr<AppState> state;
};

TEST_F(SyncConfigCommands, WithoutASettingsFileTheDefaultsAreAnswered) {
  ScopedHome home("/home/u");
  auto got = call("sync_config_get");
  ASSERT_TRUE(got) << got.error();
  // Compares the dumped text, so the order of the members is checked along with their values.
  EXPECT_EQ(got->dump(),
            R"({"mode":"local","cloudUnavailable":false,"url":"","device":"mac",)"
            R"("folder":"/home/u/Documents/ORVIK Archive","hasToken":false,"cloudUrl":"","cloudUser":"",)"
            R"("cloudFolder":"ORVIK Archive","hasCloudPassword":false,"removedCloud":"","osyncRequested":false,)"
            R"("osyncTitles":false,"gdriveReady":false,"icloudReady":false,"osyncReady":false,)"
            R"("defaultFolder":"/home/u/Documents/ORVIK Archive","folderFixed":false,"defaultMode":"full"})");
  // Reading the settings must not create the file.
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(SyncConfigCommands, ServerModeKeepsItsSecretsInTheStoreOnly) {
  // Three neighbours of the sync member, put there to show that the command rewrites its own part
  // and leaves the rest of the file alone.
  ASSERT_TRUE(set_config_key(state->data_dir, "window", Json{{"remember", false}}));
  ASSERT_TRUE(set_config_key(state->data_dir, "lastVault", "/v"));
  ASSERT_TRUE(set_config_key(state->data_dir, "ai", Json{{"provider", "groq"}}));

  auto set = call("sync_config_set", Json{{"mode", "server"},
                                          {"url", "http://127.0.0.1:9/"},
                                          {"token", "tok-secret"},
                                          {"device", "Office Mac"},
                                          {"folder", "/v"}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->dump(), R"({"path":"/v"})");

  const std::string text = read_bytes(config_path());
  // Searches the whole text, so the token would be noticed under any member name.
  EXPECT_EQ(text.find("tok-secret"), std::string::npos) << text;
  auto root = parse_json_text(text).value();
  EXPECT_EQ(root["window"], (Json{{"remember", false}}));
  EXPECT_EQ(root["lastVault"], "/v");
  EXPECT_EQ(root["ai"], (Json{{"provider", "groq"}}));
  EXPECT_FALSE(root["sync"].contains("token"));
  // The call did not mention osyncTitles, and that is stored as null, not as false, so "not
  // chosen" stays distinguishable.
  EXPECT_TRUE(root["sync"]["osyncTitles"].is_null());
  EXPECT_EQ(root["sync"]["url"], "http://127.0.0.1:9/");
  struct stat st {};
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stored(sync_token_item()), "tok-secret");

  auto got = call("sync_config_get").value();
  EXPECT_EQ(got["mode"], "server");
  EXPECT_EQ(got["hasToken"], true);
  EXPECT_EQ(got["device"], "Office Mac");

  // An omitted token keeps the stored one; switching to local keeps url and token.
  ASSERT_TRUE(call("sync_config_set", Json{{"mode", "server"}, {"url", "http://127.0.0.1:10"}, {"folder", "/v"}}));
  EXPECT_EQ(stored(sync_token_item()), "tok-secret");
  // In local mode the url argument is not taken over: the file keeps port 10 from the call before.
  auto local = call("sync_config_set", Json{{"mode", "local"}, {"url", "ignored"}});
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->dump(), R"({"path":null})");
  EXPECT_EQ(file_sync()["mode"], "local");
  EXPECT_EQ(file_sync()["url"], "http://127.0.0.1:10");
  EXPECT_EQ(stored(sync_token_item()), "tok-secret");
}

TEST_F(SyncConfigCommands, ASecretLeftInTheFileMovesIntoTheStoreAtTheNextWrite) {
  // A record with both secrets in plain text, as the reader still accepts it.
  write_bytes(config_path(), Json{{"sync",
                                   {{"mode", "server"},
                                    {"token", "old-token"},
                                    {"cloudPassword", "old-pw"},
                                    {"osyncRequested", true},
                                    {"osyncTitles", nullptr}}}}
                                 .dump());
  // Reading finds the token in the file, before anything has been moved.
  EXPECT_EQ(call("sync_config_get").value()["hasToken"], true);
  // The arguments name neither secret, yet this write has to carry both into the store while
  // removing them from the file; dropping them there alone would lose them.
  ASSERT_TRUE(call("sync_config_set", Json{{"mode", "local"}}));
  Json sync = file_sync();
  EXPECT_FALSE(sync.contains("token"));
  EXPECT_FALSE(sync.contains("cloudPassword"));
  // The request flag was true in the file, and a switch to local clears it.
  EXPECT_EQ(sync["osyncRequested"], false);
  EXPECT_TRUE(sync["osyncTitles"].is_null());
  EXPECT_EQ(stored(sync_token_item()), "old-token");
  EXPECT_EQ(stored(sync_cloud_password_item()), "old-pw");
  auto got = call("sync_config_get").value();
  EXPECT_EQ(got["hasToken"], true);
  EXPECT_EQ(got["hasCloudPassword"], true);
}

TEST_F(SyncConfigCommands, RefusalsWriteNothing) {
  // A valid record comes first, so each refusal can be compared with bytes that a partial write
  // would change.
  ASSERT_TRUE(call("sync_config_set", Json{{"mode", "server"}, {"token", "t1"}, {"folder", "/v"}}));
  const std::string before = read_bytes(config_path());

  struct Case {
    Json args;
    std::string error;
  };
  // Mode names are case sensitive, so "Local" is refused. "pcloud" can be read from an old file
  // but not chosen again. The last two rows fail on the arguments themselves: a missing mode, and
  // a url of the wrong type even though the mode is valid.
  const Case cases[] = {
      {Json{{"mode", "Local"}}, "mode Local: expected orvik, icloud, server, webdav, gdrive or local"},
      {Json{{"mode", "pcloud"}}, "mode pcloud: expected orvik, icloud, server, webdav, gdrive or local"},
      {Json::object(),
       "invalid args `mode` for command `sync_config_set`: command sync_config_set missing required key mode"},
      {Json{{"mode", "server"}, {"url", 5}},
       "invalid args `url` for command `sync_config_set`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto got = call("sync_config_set", c.args);
    ASSERT_FALSE(got) << c.args.dump();
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(read_bytes(config_path()), before);
  }

  secrets->fail(MemorySecretStore::Op::Set, "the keyring is locked");
  auto refused = call("sync_config_set", Json{{"mode", "server"}, {"token", "t2"}, {"url", "https://new"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Keychain: the keyring is locked");
  EXPECT_EQ(read_bytes(config_path()), before);
  EXPECT_EQ(stored(sync_token_item()), "t1");
}

// The token and a plain vault's notes travel in the clear over http: only to this computer.
TEST_F(SyncConfigCommands, PlainHttpIsOnlyAcceptedToThisComputer) {
  ASSERT_TRUE(call("sync_config_set", Json{{"mode", "server"}, {"url", "https://s.example"}, {"token", "t1"}}));
  // Expects the address already trimmed, as the message shows it.
  const auto refusal = [](const std::string& url) {
    return "server address " + url +
           ": plain http is only allowed to this computer (localhost, 127.0.0.0/8, ::1); use an https:// address";
  };
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://s.example/sync", true},
      {"HTTPS://S.EXAMPLE", true},
      {"https://203.0.113.5:8443", true},
      {"http://127.0.0.1:9/", true},
      {"http://127.8.9.10", true},
      {"http://localhost:8080/base", true},
      {"HTTP://LocalHost", true},
      {"http://[::1]:9", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {" http://127.0.0.1:9 \n", true},
      {"http://user@127.0.0.1:9", true},
      {"", true},
      {"http://s.example", false},
      {"http://203.0.113.5:9", false},
      {"http://128.0.0.1", false},
      {"http://[::2]:9", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://localhost.s.example", false},
      {"http://127.0.0.1.s.example", false},
      {"http://127.0.0.1@s.example/", false},
      {"http://127.1", false},
      {"http://2130706433", false},
      {"s.example:9", false},
      {"ftp://127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Taken inside the loop, because an accepted case rewrites the file and a refused one must
    // leave exactly the state before it.
    const std::string before = read_bytes(config_path());
    auto got = call("sync_config_set", Json{{"mode", "server"}, {"url", c.url}, {"token", "t2"}});
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error();
      // An accepted address is stored as typed, with its white space; trimming is left to whoever
      // uses it.
      EXPECT_EQ(file_sync()["url"], c.url);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), refusal(std::string(trim_unicode_space(c.url))));
      EXPECT_EQ(read_bytes(config_path()), before);
    }
  }
  // A refused address stored by an earlier version starts no engine, but the panel can still move
  // away from it.
  ASSERT_TRUE(set_config_key(state->data_dir, "sync", Json{{"mode", "server"}, {"url", "http://s.example"}}));
  // The call names no url, so the stored one stays in force and is checked again; checking just
  // the arguments would let it through.
  EXPECT_FALSE(call("sync_config_set", Json{{"mode", "server"}, {"device", "d"}}));
  // Switching to local does not check the stored address, or the user could not leave this state
  // through the panel.
  ASSERT_TRUE(call("sync_config_set", Json{{"mode", "local"}}));
  ASSERT_TRUE(call("sync_config_set", Json{{"mode", "server"}, {"url", "https://s.example"}}));
}

TEST_F(SyncConfigCommands, ARemovedCloudModeIsWrittenBackAsLocal) {
  // The file's own removed member is empty, so the name in the answer has to come from the mode.
  write_bytes(config_path(), R"({"sync":{"mode":"pcloud","cloudUrl":"https://dav","removed":""}})");
  ASSERT_TRUE(secrets->set(sync_cloud_password_item(), "pcloud-password"));
  auto got = call("sync_config_get").value();
  EXPECT_EQ(got["mode"], "local");
  EXPECT_EQ(got["removedCloud"], "pcloud");
  EXPECT_EQ(got["cloudUrl"], "");
  // This write makes the change permanent: the file now says local, and the name of the old cloud
  // is cleared, so the notice does not come back.
  ASSERT_TRUE(call("sync_config_set", Json{{"mode", "local"}}));
  Json sync = file_sync();
  EXPECT_EQ(sync["mode"], "local");
  EXPECT_EQ(sync["removed"], "");
  EXPECT_EQ(sync["cloudUrl"], "");
  // The stored password belonged to the removed cloud and is erased with it; left in place, it
  // would be picked up as the password of the next cloud set up.
  EXPECT_EQ(stored(sync_cloud_password_item()), "<none>");
  EXPECT_EQ(call("sync_config_get").value()["hasCloudPassword"], false);
}

TEST_F(SyncConfigCommands, WithSyncOffTheEngineCommandsSaySo) {
  // An explicit request for a cycle is refused with a message, while the wake and the status query
  // answer null, since with sync off they have nothing to do or report.
  auto now = call("sync_now");
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error(), "sync with the server is off");
  EXPECT_EQ(call("sync_wake").value(), Json(nullptr));
  EXPECT_EQ(call("sync_status").value(), Json(nullptr));
}

}  // namespace
}  // namespace orvik
