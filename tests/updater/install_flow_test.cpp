// The install commands through the headless runner copied into a bundle: begin, check, download,
// install; ids consumed, swapped or kept; a signed archive that tries to escape; a program that
// runs from no bundle at all.
#include <gtest/gtest.h>

#include "archive_fixtures.hpp"
#include "capture/local_server.hpp"
#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"
#include "updater_fixtures.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::cmd_line;
using testing::LocalServer;
using testing::read_bytes;
using testing::run_cmd_script;
using testing::TempDir;
using testing::write_bytes;

// A server offering 3.1.20 with one of the archives the test holds, signed with `key`.
struct Release {
  testing::TestKey key = testing::make_test_key();
  LocalServer server;
  std::string archive;
  std::string signature;
  Release() {
    // The handlers read `signature` and `archive` from this object at the time of each request. A
    // test can therefore change what is offered without registering routes again, but the Release
    // must not be moved once it is built.
    server.routes().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      Json platforms = Json::object();
      platforms["linux-x86_64"] = Json{{"url", server.url("/app.tar.gz")}, {"signature", signature}};
      res.set_content(Json{{"version", "3.1.20"}, {"platforms", platforms}}.dump(), "application/json");
    });
    server.routes().Get("/app.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive, "application/octet-stream");
    });
    server.start();
  }
  // The archive is stored before it is signed, because the signature is computed over the stored
  // bytes. The version in the signed text repeats the 3.1.20 of the manifest, and the two have to
  // change together.
  void offer(std::string bytes) {
    archive = std::move(bytes);
    signature = key.sign(archive, true, "timestamp:1\tfile:app.tar.gz\tversion:3.1.20");
  }
  std::string config_file(const TempDir& home) {
    const auto file = home / "updater.json";
    // The endpoint is plain http on the loopback address, so the configuration would be refused
    // without the insecure transport flag.
    write_bytes(file, Json{{"endpoints", Json::array({server.url("/latest.json")})},
                           {"pubkey", key.pubkey},
                           {"dangerousInsecureTransportProtocol", true}}
                          .dump());
    return file.string();
  }
};

struct BundledRunner {
  // Each path below is built from the one before it, and members are initialised in the order of
  // their declaration, so reordering them would use a path before it exists.
  TempDir home;
  fs::path apps = fs::canonical(home.path()) / "Apps";
  fs::path bundle = apps / "ORVIK Archive.app";
  fs::path exe = bundle / "Contents" / "MacOS" / "orvik-cmd";
  BundledRunner() {
    fs::create_directories(exe.parent_path());
    // The runner is really copied, so that its own executable path lies inside the bundle and the
    // install replaces this temporary copy instead of the build output.
    fs::copy_file(ORVIK_CMD_EXE, exe);
    // Marks the old contents. The tests tell from this text whether the bundle was replaced or
    // left alone.
    write_bytes(bundle / "Contents" / "Info.plist", "plist 3.1.19");
  }
  // Runs the whole script in one process, so resource ids carry over from command to command and
  // start again with the next call. Event lines are dropped, which makes `answers[i]` the answer
  // to the command at index i. An exit code of 0 is expected even when single commands answer with
  // an error.
  std::vector<Json> answers(const std::vector<std::string>& script, Release& release, const std::string& runner = "") {
    auto out = run_cmd_script(home, script, {}, runner.empty() ? exe.string() : runner, std::chrono::seconds(240),
                              {"--app-version", "3.1.19", "--updater-config", release.config_file(home)});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    std::vector<Json> answers;
    for (const auto& line : out.lines) {
      if (!line.contains("event")) answers.push_back(line);
    }
    return answers;
  }
};

// Counts on `check` being the first command of a run to register a resource: the update gets id 1,
// and the downloaded bytes then get id 2.
const Json kDownload = Json{{"rid", 1}, {"onEvent", Json{{"channel", 1}}}};

TEST(UpdaterInstallCommands, BeginCheckDownloadInstallFromABundle) {
  Release release;
  release.offer(testing::bundle_archive("ORVIK Archive.app", "new"));
  BundledRunner r;
  // The first install has the two ids swapped and must consume nothing, or the correct one after
  // it would fail. The last repeats the successful one to show that the bytes are gone.
  auto answers = r.answers({cmd_line("app_txn_begin", {{"kind", "update"}, {"toVersion", "3.1.20"}}),
                            cmd_line("plugin:updater|check"), cmd_line("plugin:updater|download", kDownload),
                            cmd_line("plugin:updater|install", {{"updateRid", 2}, {"bytesRid", 1}}),
                            cmd_line("plugin:updater|install", {{"updateRid", 1}, {"bytesRid", 2}, {"restartAfterInstall", true}}),
                            cmd_line("plugin:updater|install", {{"updateRid", 1}, {"bytesRid", 2}})},
                           release);
  ASSERT_EQ(answers.size(), 6u);
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
  // The id of the transaction comes back in the name of the folder that keeps the previous bundle,
  // so it is saved for the path below.
  const std::string id = answers[0]["ok"];
  EXPECT_EQ(answers[1]["ok"]["rid"], 1);
  EXPECT_EQ(answers[2], (Json{{"ok", 2}}));
  EXPECT_EQ(answers[3], (Json{{"err", "The resource id 2 is invalid."}}));  // swapped: the bytes are no update
  EXPECT_EQ(answers[4], (Json{{"ok", nullptr}}));
  EXPECT_EQ(answers[5], (Json{{"err", "The resource id 2 is invalid."}}));  // the bytes were consumed
  EXPECT_EQ(read_bytes(r.bundle / "Contents" / "Info.plist"), "plist new");
  // The old bundle is moved aside whole and not deleted: both its plist and the runner's
  // executable have to be found there.
  const fs::path previous = r.apps / (".vessa_current_app-" + id) / "current_app";
  EXPECT_EQ(read_bytes(previous / "Contents" / "Info.plist"), "plist 3.1.19");
  EXPECT_TRUE(fs::exists(previous / "Contents" / "MacOS" / "orvik-cmd"));
  // No folder used to prepare the new bundle may be left beside the installed one.
  for (const auto& entry : fs::directory_iterator(r.apps)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".vessa_updated_app")) << entry.path();
  }
}

TEST(UpdaterInstallCommands, RefusedInstallsChangeNothing) {
  Release release;
  // Validly signed, but one entry climbs out of the extraction folder.
  release.offer(testing::make_tar_gz({testing::dir_entry("ORVIK Archive.app/"),
                                      testing::file_entry("ORVIK Archive.app/Contents/Info.plist", "plist new"),
                                      testing::file_entry("ORVIK Archive.app/../../escape.txt", "escaped")}));
  BundledRunner r;
  // The same install is sent twice, and the ids must still be valid the second time. Had the first
  // failure consumed the bytes, the second answer would be an invalid resource id instead of the
  // unpack error.
  auto answers = r.answers({cmd_line("plugin:updater|check"), cmd_line("plugin:updater|download", kDownload),
                            cmd_line("plugin:updater|install", {{"updateRid", 1}, {"bytesRid", 2}}),
                            cmd_line("plugin:updater|install", {{"updateRid", 1}, {"bytesRid", 2}})},
                           release);
  ASSERT_EQ(answers.size(), 4u);
  for (int i : {2, 3}) {  // a failed install leaves the bytes for another attempt
    ASSERT_TRUE(answers[i].contains("err")) << answers[i];
    EXPECT_TRUE(answers[i]["err"].get<std::string>().starts_with("failed to unpack `ORVIK Archive.app/../../escape.txt`"))
        << answers[i];
  }
  EXPECT_EQ(read_bytes(r.bundle / "Contents" / "Info.plist"), "plist 3.1.19");
  // The two `..` steps lead one level above the extraction folder, so the search covers the whole
  // temporary home and not just the bundle's folder.
  for (const auto& entry : fs::recursive_directory_iterator(r.home.path())) {
    EXPECT_NE(entry.path().filename(), "escape.txt") << entry.path();
  }

  // A bad signature: download_and_install reports Finished, fails, and leaves the bundle alone.
  release.offer(testing::bundle_archive("ORVIK Archive.app", "new"));
  // `offer` has just signed the archive with the release key; this replaces the signature with one
  // from a fresh key, while the configuration still names the release key.
  release.signature = testing::make_test_key().sign(release.archive);
  // Calls the runner directly because `answers` would drop the event lines, and the Finished
  // message is one of them.
  auto out = run_cmd_script(r.home, {cmd_line("plugin:updater|check"), cmd_line("plugin:updater|download_and_install", kDownload)},
                            {}, r.exe.string(), std::chrono::seconds(240),
                            {"--app-version", "3.1.19", "--updater-config", release.config_file(r.home)});
  ASSERT_FALSE(out.lines.empty()) << out.err;
  // The command's answer follows all of its events, so it is the last line.
  EXPECT_EQ(out.lines.back(), (Json{{"err", "The signature was created with a different key than the one provided"}}));
  bool finished = false;
  for (const auto& line : out.lines) {
    if (line.contains("event") && line["payload"]["message"]["event"] == "Finished") finished = true;
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(read_bytes(r.bundle / "Contents" / "Info.plist"), "plist 3.1.19");

  // The runner where it was built, in no bundle: its folder is not replaced.
  const fs::path tools = fs::path(ORVIK_CMD_EXE).parent_path();
  size_t before = std::distance(fs::directory_iterator(tools), fs::directory_iterator());
  // Signs with the release key again, so that the download succeeds and the missing bundle is what
  // makes the install fail.
  release.signature = release.key.sign(release.archive);
  // The built runner is named explicitly, in place of the copy inside the bundle. It still uses
  // the same temporary home and configuration.
  auto loose = r.answers({cmd_line("plugin:updater|check"), cmd_line("plugin:updater|download", kDownload),
                          cmd_line("plugin:updater|install", {{"updateRid", 1}, {"bytesRid", 2}})},
                         release, ORVIK_CMD_EXE);
  ASSERT_EQ(loose.size(), 3u);
  EXPECT_EQ(loose[1], (Json{{"ok", 2}}));
  EXPECT_EQ(loose[2], (Json{{"err", "not running from an application bundle"}}));
  // An unchanged number of entries shows that the refused install neither added a folder beside
  // the runner nor moved anything away.
  EXPECT_EQ(std::distance(fs::directory_iterator(tools), fs::directory_iterator()), static_cast<long>(before));
}

}  // namespace
}  // namespace orvik
