// The updater plug-in through the headless runner, as the page calls it: check, download with a
// channel, close; the start refused for an insecure endpoint.
#include <gtest/gtest.h>

#include <mutex>

#include "capture/local_server.hpp"
#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"
#include "updater_fixtures.hpp"

namespace orvik {
namespace {

using testing::cmd_line;
using testing::LocalServer;
using testing::run_cmd_script;
using testing::TempDir;

TEST(UpdaterPlugin, CheckDownloadCloseThroughTheRunner) {
  const auto key = testing::make_test_key();
  // The body is large enough to expect progress reports between the start and the end, and its
  // known size, 200000, is what the reported chunks must add up to.
  const std::string archive(200000, 'a');
  LocalServer server;
  // The handlers run on the server's threads while the test reads the list from its own, so both
  // sides take this lock.
  std::mutex mutex;
  std::vector<std::string> versions_seen;
  auto offer = [&](const std::string& signed_for) {
    // signed_for is copied because it is a parameter that ends when offer returns, while the
    // handler is called later. The rest are locals of the test and can be held by reference.
    return [&, signed_for](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        versions_seen.push_back(req.get_param_value("v"));
      }
      Json platforms = Json::object();
      platforms["linux-x86_64"] = Json{{"url", server.url("/a.tar.gz")},
                                       {"signature", key.sign(archive, true, "timestamp:1\tversion:" + signed_for)}};
      res.set_content(Json{{"version", "v3.1.20"}, {"platforms", platforms}}.dump(), "application/json");
    };
  };
  server.routes().Get("/latest.json", offer("3.1.20"));
  server.routes().Get("/tampered.json", offer("3.1.21"));
  server.routes().Get("/a.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/octet-stream");
  });
  server.start();

  TempDir home;
  auto config_for = [&](const std::string& path) {
    // substr(1) drops the leading slash, so "/latest.json" gives "latest.json.config" and each
    // endpoint has its own file.
    const auto file = home / (path.substr(1) + ".config");
    // The updater fills in the {{current_version}} placeholder itself; the test later expects the
    // server to have seen v=3.1.19. The local server speaks plain HTTP, which is why the insecure
    // transport switch is needed here.
    testing::write_bytes(file, Json{{"endpoints", Json::array({server.url(path) + "?v={{current_version}}"})},
                                    {"pubkey", key.pubkey},
                                    {"dangerousInsecureTransportProtocol", true}}
                                   .dump());
    return file.string();
  };
  // Resource ids start at 1 in each run, so rid 1 is the update found by the check. Channel 5 is
  // an arbitrary number that must come back in every event.
  const Json download_args = Json{{"rid", 1}, {"onEvent", Json{{"channel", 5}}}};
  auto out = run_cmd_script(home,
                            {cmd_line("plugin:updater|check"), cmd_line("plugin:updater|download", download_args),
                             cmd_line("plugin:resources|close", Json{{"rid", 1}}),
                             cmd_line("plugin:updater|download", download_args),
                             cmd_line("plugin:updater|nonsense")},
                            {}, ORVIK_CMD_EXE, std::chrono::seconds(240),
                            {"--app-version", "3.1.19", "--updater-config", config_for("/latest.json")});
  // Two of the five commands are answered with an error, yet the exit code is 0: a refused command
  // is an answer and not a failure of the runner.
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::vector<Json> answers;
  std::vector<Json> channel;
  // Events and answers share one output stream. Once the events are taken out, answer i belongs to
  // command i.
  for (const auto& line : out.lines) {
    if (line.contains("event")) {
      if (line["event"] == "vessa://channel") channel.push_back(line["payload"]);
    } else {
      answers.push_back(line);
    }
  }
  ASSERT_EQ(answers.size(), 5u) << out.err;
  const std::string expected_check =
      R"({"ok":{"rid":1,"currentVersion":"3.1.19","version":"3.1.20","date":null,"body":null,"rawJson":)";
  // The raw text is compared so that the order of the fields and the explicit nulls count too. The
  // prefix stops at rawJson, whose content holds the server's changing port.
  EXPECT_TRUE(out.raw.at(0).starts_with(expected_check)) << out.raw.at(0);
  EXPECT_EQ(answers[0]["ok"]["rawJson"]["version"], "v3.1.20");
  // The downloaded bytes become a resource of their own with the next id, 2. Closing rid 1 then
  // makes the same download call fail.
  EXPECT_EQ(answers[1], (Json{{"ok", 2}}));
  EXPECT_EQ(answers[2], (Json{{"ok", nullptr}}));
  EXPECT_EQ(answers[3], (Json{{"err", "The resource id 1 is invalid."}}));
  EXPECT_EQ(answers[4], (Json{{"err", "Command plugin:updater|nonsense not found"}}));
  {
    std::lock_guard lock(mutex);
    // A single entry shows that only the check asked the endpoint; neither download fetched the
    // manifest again.
    EXPECT_EQ(versions_seen, std::vector<std::string>{"3.1.19"});
  }
  ASSERT_GE(channel.size(), 3u);
  uint64_t total = 0;
  for (size_t i = 0; i < channel.size(); ++i) {
    EXPECT_EQ(channel[i]["id"], 5);
    const std::string kind = channel[i]["message"]["event"];
    // Started may come only first and Finished only last. This also proves that the second,
    // refused download sent nothing, since its events would break the pattern.
    EXPECT_EQ(kind, i == 0 ? "Started" : i + 1 == channel.size() ? "Finished" : "Progress");
    if (kind == "Progress") total += channel[i]["message"]["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(channel[0]["message"]["data"]["contentLength"], archive.size());
  EXPECT_EQ(total, archive.size());

  // Re-signed for another version: the tampering text, and no new resource.
  auto tampered = run_cmd_script(home, {cmd_line("plugin:updater|check"), cmd_line("plugin:updater|download", download_args),
                                        cmd_line("plugin:resources|close", Json{{"rid", 2}})},
                                  {}, ORVIK_CMD_EXE, std::chrono::seconds(240),
                                  {"--app-version", "3.1.19", "--updater-config", config_for("/tampered.json")});
  ASSERT_EQ(tampered.exit_code, 0) << tampered.err;
  std::vector<Json> tampered_answers;
  for (const auto& line : tampered.lines) {
    if (!line.contains("event")) tampered_answers.push_back(line);
  }
  ASSERT_EQ(tampered_answers.size(), 3u);
  EXPECT_EQ(tampered_answers[1],
            (Json{{"err", "The update was signed for version 3.1.21 but the update endpoint announced version 3.1.20. "
                          "The endpoint response may have been tampered with to force installing a different release."}}));
  // In the first run the download was given id 2. That this id is unknown here shows that the
  // rejected bytes were not kept.
  EXPECT_EQ(tampered_answers[2], (Json{{"err", "The resource id 2 is invalid."}}));
}

TEST(UpdaterPlugin, AnInsecureEndpointStopsTheStart) {
  TempDir home;
  const auto file = home / "updater.json";
  // The endpoint is plain HTTP and the insecure transport switch is left out, so the configuration
  // is refused while it is being read. No server needs to listen at that address.
  testing::write_bytes(file, R"({"endpoints":["http://127.0.0.1:1/latest.json"],"pubkey":"k"})");
  auto out = run_cmd_script(home, {cmd_line("plugin:updater|check")}, {}, ORVIK_CMD_EXE, std::chrono::seconds(240),
                            {"--updater-config", file.string()});
  EXPECT_NE(out.exit_code, 0);
  // No line at all, not even an error answer for the check: the start stops before the first
  // command is handled.
  EXPECT_TRUE(out.lines.empty());
  EXPECT_NE(out.err.find("Error deserializing 'plugins.updater' within your Vessa configuration: The configured "
                         "updater endpoint must use a secure protocol like `https`."),
            std::string::npos)
      << out.err;
}

}  // namespace
}  // namespace orvik
