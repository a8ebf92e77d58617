// Checks against a local server: the endpoint loop, manifests, platform keys, templates, dates
// and the request's own checks.
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "capture/local_server.hpp"
#include "updater/check.hpp"
#include "updater_fixtures.hpp"

namespace orvik::updater {
namespace {

using testing::LocalServer;

// The path lies inside an app bundle, and the tests below rely on that: a check is expected to
// derive `/Apps/ORVIK Archive.app` as the extract path from it. The x86_64 arch fits the
// `linux-x86_64` keys in the manifests, so changing either value means changing the expected texts
// too.
CheckEnvironment env_at(std::string version) {
  CheckEnvironment env;
  env.current_version = std::move(version);
  env.executable = std::filesystem::path("/Apps/ORVIK Archive.app/Contents/MacOS/orvik-archive");
  env.arch = "x86_64";
  return env;
}

// Fills the Config by hand instead of reading it from JSON, so this helper does not run the https
// rule of `read_config_checked` on the http loopback addresses. The key `k` is a mere filler: a
// check passes with signatures such as `sig`, since verification belongs to the download.
std::shared_ptr<UpdaterState> state_with(std::vector<std::string> endpoints) {
  Config config;
  config.endpoints = std::move(endpoints);
  config.pubkey = "k";
  return testing::state_for(config);
}

// `platforms` is pasted in unquoted and must therefore be valid JSON itself, while `version` gets
// its quotes here. The doubled braces are fmt escapes for single ones, so the closing `{}}}` is
// the placeholder followed by the manifest's own brace.
std::string manifest(std::string_view version, std::string_view platforms) {
  return fmt::format(R"({{"version":"{}","notes":"n","pub_date":null,"platforms":{}}})", version, platforms);
}

constexpr std::string_view kLinux = R"({"linux-x86_64":{"url":"https://example.org/a.tar.gz","signature":"sig"}})";
// Nothing listens on port 1 of the loopback address.
constexpr const char* kUnreachable = "http://127.0.0.1:1/latest.json";

// The handler runs after this function has returned, so it captures status and body by value. An
// empty body sets no content and no content type, which is what the 204 route needs. The tests
// register their routes before calling `start()`.
void serve(LocalServer& server, const std::string& path, int status, std::string body) {
  server.routes().Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json");
  });
}

// One server answers all the scenarios and its request counters are never reset. A count can be
// compared with a literal as long as the route has not been asked before; later scenarios compare
// with a count saved just beforehand.
TEST(UpdaterCheck, EndpointsAreAskedInOrderAndTheRightErrorIsKept) {
  LocalServer server;
  serve(server, "/204", 204, "");
  serve(server, "/500", 500, "oops");
  serve(server, "/good", 200, manifest("v1.3.0", kLinux));
  serve(server, "/string", 200, R"("just a string")");
  serve(server, "/html", 200, "<html>not json</html>");
  // Written as raw text because the repeated `url` is the point: a manifest built as a Json object
  // would hold the key once and could not show the duplicate.
  serve(server, "/dup", 200, R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"https://a/x","url":"https://a/y","signature":"s"}}})");
  server.start();

  // 204 first: no update, the later endpoint is not asked.
  auto none = check_for_update(*state_with({server.url("/204"), server.url("/good")}), env_at("1.2.3"), {});
  // The result has two layers. The outer value says that the check ran without error, and the
  // inner optional is empty when there is no update to offer.
  ASSERT_TRUE(none.has_value()) << none.error().text;
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(server.requests("/good"), 0);

  // Unreachable, then 500: the first endpoint's transport error.
  auto failed = check_for_update(*state_with({kUnreachable, server.url("/500")}), env_at("1.2.3"), {});
  ASSERT_FALSE(failed.has_value());
  // The kind and the address in the text both have to point at the first endpoint. The 500 that
  // came afterwards must not replace the kept error, although the count below shows that the
  // second endpoint really was asked.
  EXPECT_EQ(failed.error().kind, ErrorKind::HttpClient);
  EXPECT_NE(failed.error().text.find(kUnreachable), std::string::npos) << failed.error().text;
  EXPECT_EQ(server.requests("/500"), 1);

  // Unreachable, then a good manifest: the error is forgotten.
  auto found = check_for_update(*state_with({kUnreachable, server.url("/good")}), env_at("1.2.3"), {});
  ASSERT_TRUE(found.has_value()) << found.error().text;
  ASSERT_TRUE(found->has_value());
  // The served version is `v1.3.0`; the leading v is gone once it has been parsed.
  EXPECT_EQ((*found)->version.text(), "1.3.0");
  EXPECT_EQ((*found)->download_url, "https://example.org/a.tar.gz");
  EXPECT_EQ((*found)->extract_path, "/Apps/ORVIK Archive.app");

  // A JSON string is an unreadable manifest: the next endpoint is asked.
  auto next = check_for_update(*state_with({server.url("/string"), server.url("/good")}), env_at("1.2.3"), {});
  ASSERT_TRUE(next.has_value()) << next.error().text;
  EXPECT_TRUE(next->has_value());

  // A body that is not JSON stops the check.
  const int good_before = server.requests("/good");
  // By now `/good` has been asked twice, by the two fallback scenarios above, so the saved count
  // is 2 and has to stay 2. A body that is not JSON thus differs from JSON of the wrong shape,
  // which lets the loop go on.
  auto html = check_for_update(*state_with({server.url("/html"), server.url("/good")}), env_at("1.2.3"), {});
  ASSERT_FALSE(html.has_value());
  EXPECT_TRUE(html.error().text.starts_with("error decoding response body")) << html.error().text;
  EXPECT_EQ(server.requests("/good"), good_before);

  // Only unreadable manifests: the last reader's error; none at all: release not found.
  auto dup = check_for_update(*state_with({server.url("/dup")}), env_at("1.2.3"), {});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text, "duplicate field `url`");
  auto refused = check_for_update(*state_with({server.url("/500")}), env_at("1.2.3"), {});
  ASSERT_FALSE(refused.has_value());
  // A lone 500 is neither a transport error nor an unreadable manifest, so the loop ends with no
  // error to report and the general text is used.
  EXPECT_EQ(refused.error().text, kReleaseNotFoundText);

  // No endpoints: fails before any request.
  const int all_before = server.all_requests();
  auto empty = check_for_update(*state_with({}), env_at("1.2.3"), {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, kNoEndpointsText);
  // The total over all routes is compared, not that of a single path, so a request to any route of
  // this server would show up.
  EXPECT_EQ(server.all_requests(), all_before);
}

// Each case makes one check against one route. Without an explicit target the key with the bundle
// suffix is tried before the plain one; with a target, that exact key is looked up and nothing
// else.
TEST(UpdaterCheck, PlatformKeysAndTheFallbackMessage) {
  LocalServer server;
  const std::string full_and_plain =
      R"({"linux-x86_64-app":{"url":"https://e/app","signature":"A"},"linux-x86_64":{"url":"https://e/plain","signature":"P"}})";
  serve(server, "/both", 200, manifest("2.0.0", full_and_plain));
  serve(server, "/plain", 200, manifest("2.0.0", R"({"linux-x86_64":{"url":"https://e/plain","signature":"P"}})"));
  serve(server, "/foreign", 200, manifest("2.0.0", R"({"darwin-aarch64-app":{"url":"https://e/mac","signature":"M"}})"));
  serve(server, "/foreign-old", 200, manifest("1.0.0", R"({"darwin-aarch64":{"url":"https://e/mac","signature":"M"}})"));
  serve(server, "/top", 200, R"({"version":"2.0.0","url":"https://e/top","signature":"T"})");
  serve(server, "/top-no-sig", 200, R"({"version":"2.0.0","url":"https://e/top"})");
  server.start();
  // The message lists the keys in the order they are tried, so it also pins that order.
  const std::string fallback =
      "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found in the response "
      "`platforms` object";
  struct Case {
    const char* path;
    std::optional<std::string> target;
    std::string url;    // empty: fails with `error`
    std::string error;
  };
  // `/foreign-old` offers 1.0.0 to a program at 1.2.3 and still fails, so a missing platform is
  // reported even where the version alone would mean no update. The two `darwin` targets show that
  // an explicit target is neither shortened nor extended: `darwin-aarch64` does not find
  // `darwin-aarch64-app`.
  const Case cases[] = {
      {"/both", std::nullopt, "https://e/app", ""},
      {"/plain", std::nullopt, "https://e/plain", ""},
      {"/foreign", std::nullopt, "", fallback},
      {"/foreign-old", std::nullopt, "", fallback},  // also when there is nothing newer
      {"/foreign", "darwin-aarch64-app", "https://e/mac", ""},
      {"/foreign", "darwin-aarch64", "",
       "the platform `darwin-aarch64` was not found in the response `platforms` object"},
      {"/top", std::nullopt, "https://e/top", ""},
      {"/top-no-sig", std::nullopt, "", "the `signature` field was not set on the updater response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CheckRequest request;
    // An unset target leaves the choice to the fallback keys, while a set one replaces them and
    // changes the error text as well.
    request.target = c.target;
    auto found = check_for_update(*state_with({server.url(c.path)}), env_at("1.2.3"), request);
    if (c.url.empty()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().text, c.error);
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().text;
      ASSERT_TRUE(found->has_value());
      EXPECT_EQ((*found)->download_url, c.url);
      // The update carries the requested target unchanged, or just `linux` without arch or suffix
      // when none was requested.
      EXPECT_EQ((*found)->target, c.target.value_or("linux"));
    }
  }
}

TEST(UpdaterCheck, AddressTemplatesHeadersAndTheAnswer) {
  LocalServer server;
  // The route handler runs on a server thread while the test body reads the same containers, so
  // both sides take this lock.
  std::mutex mutex;
  std::vector<std::string> targets;
  std::map<std::string, std::string> seen_headers;
  // The pattern is matched against the path without the query. `req.target` is recorded because it
  // keeps the request as sent, with its percent escapes and its query; `req.path` would already be
  // decoded.
  server.routes().Get(R"(/t/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    targets.push_back(req.target);
    // This map is case-sensitive, unlike HTTP header names, so the lookups below also depend on
    // the spelling in which the client sent each name.
    for (const auto& [name, value] : req.headers) seen_headers[name] = value;
    // The manifest gives its version under `name` instead of `version`, writes the date with
    // trailing zeros and adds an unknown field. The metadata check below needs all three.
    res.set_content(R"({"name":"v2.0.0","notes":null,"pub_date":"2024-05-01T10:00:00.500000+00:00",)"
                    R"("platforms":{"linux-x86_64":{"url":"https://e/a","signature":"S"}},"extra":[1,{"b":2}]})",
                    "application/json");
  });
  server.start();
  // `current_version` stands in both the path and the query, because a raw `+` in a query is
  // commonly read as a space. The version `1.2.3+build.1` must arrive as `1.2.3%2Bbuild.1` in both
  // places.
  auto state = state_with({server.url("/t/{{current_version}}/{{target}}/{{arch}}/{{bundle_type}}?v={{current_version}}")});
  CheckRequest request;
  request.headers = {{"X-One", "1"}, {"x-one", "2"}};
  auto found = check_for_update(*state, env_at("1.2.3+build.1"), request);
  ASSERT_TRUE(found.has_value()) << found.error().text;
  ASSERT_TRUE(found->has_value());
  {
    // The inner block releases the lock before the test goes on. The check with the tab header
    // further down reaches the same handler, which would wait for the mutex forever if it were
    // still held here.
    std::lock_guard lock(mutex);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0], "/t/1.2.3%2Bbuild.1/linux/x86_64/app?v=1.2.3%2Bbuild.1");
    EXPECT_EQ(seen_headers["Accept"], "application/json");
    EXPECT_EQ(seen_headers["User-Agent"], "vessa-plugin-updater/2.12.0");
    EXPECT_EQ(seen_headers["x-one"], "2");  // a later header replaces an earlier one of the same name
  }
  auto answer = update_metadata(7, **found);
  ASSERT_TRUE(answer.has_value());
  // Comparing the dumped text pins the key order as well as the values. The outer `date` is
  // normalised from `.500000+00:00` to `.5Z` and `version` loses its v, while `rawJson` must
  // repeat the manifest as served, with its order, original date and unknown field.
  EXPECT_EQ(answer->dump(),
            R"({"rid":7,"currentVersion":"1.2.3+build.1","version":"2.0.0","date":"2024-05-01T10:00:00.5Z","body":null,)"
            R"("rawJson":{"name":"v2.0.0","notes":null,"pub_date":"2024-05-01T10:00:00.500000+00:00",)"
            R"("platforms":{"linux-x86_64":{"url":"https://e/a","signature":"S"}},"extra":[1,{"b":2}]}})");

  // Bad header names and values stop the check before any request.
  const int before = server.all_requests();
  // A space is refused in a name, and a line break and the DEL character are refused in a value. A
  // line break let through would end the header line early and start another one.
  for (const auto& [headers, text] : std::vector<std::pair<HeaderList, std::string_view>>{
           {{{"bad name", "x"}}, kInvalidHeaderNameText},
           {{{"X-Ok", "line\nbreak"}}, kInvalidHeaderValueText},
           {{{"X-Ok", std::string("del\x7f")}}, kInvalidHeaderValueText}}) {
    CheckRequest bad;
    bad.headers = headers;
    auto refused = check_for_update(*state, env_at("1.2.3"), bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text, text);
  }
  // A tab is the control character that a header value may contain, so this request has to go out.
  // It accounts for the single extra request counted below; the three refused ones add none.
  CheckRequest tab;
  tab.headers = {{"X-Tab", "a\tb"}};
  EXPECT_TRUE(check_for_update(*state, env_at("1.2.3"), tab).has_value());
  EXPECT_EQ(server.all_requests(), before + 1);
}

TEST(UpdaterCheck, DatesAndExtractPaths) {
  struct DateCase {
    const char* text;
    std::string out;  // empty: refused
  };
  // A fraction loses its trailing zeros, a zero offset becomes `Z`, and other offsets stay as
  // written without conversion to UTC. Lower-case `t` and `z` are read but written in upper case.
  // Refused are 29 February in a common year, a space as separator, a missing offset and hour 24.
  const DateCase dates[] = {
      {"2024-05-01T10:00:00.500000+00:00", "2024-05-01T10:00:00.5Z"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
      {"2024-02-29T23:59:59.000000001-05:30", "2024-02-29T23:59:59.000000001-05:30"},
      {"2023-02-29T00:00:00Z", ""},
      {"2024-05-01 10:00:00Z", ""},
      {"2024-05-01T10:00:00", ""},
      {"2024-05-01T24:00:00Z", ""},
  };
  for (const auto& c : dates) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    if (c.out.empty()) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // The `?` turns a failure to format into an ordinary mismatch with a readable message.
    EXPECT_EQ(format_rfc3339(*parsed).value_or("?"), c.out);
  }
  // An unreadable date fails the whole manifest instead of being dropped, even though every other
  // field here is valid.
  Json bad_date = Json{{"version", "1.0.0"}, {"url", "https://e/a"}, {"signature", "s"}, {"pub_date", "yesterday"}};
  auto manifest_read = read_manifest(bad_date, {{"", {"version", "url", "signature", "pub_date"}}});
  ASSERT_FALSE(manifest_read.has_value());
  EXPECT_TRUE(manifest_read.error().starts_with("invalid value for `pub_date`: ")) << manifest_read.error();

  // Inside a bundle the result is the `.app` folder itself; elsewhere it is the folder holding the
  // executable. A bare file name has no parent folder to return, so it is an error.
  EXPECT_EQ(extract_path_of("/opt/Apps/ORVIK Archive.app/Contents/MacOS/orvik-archive").value(),
            "/opt/Apps/ORVIK Archive.app");
  EXPECT_EQ(extract_path_of("/usr/bin/orvik-archive").value(), "/usr/bin");
  auto rootless = extract_path_of("orvik-archive");
  ASSERT_FALSE(rootless.has_value());
  EXPECT_EQ(rootless.error().text, kExtractPathText);
}

// A manifest may also come as an array, whose values are taken by position: version first, address
// at index 4. Three values are too few, and a plain number is refused as well.
TEST(UpdaterCheck, ManifestAsSixValues) {
  const Json array = Json::array({"v1.4.0", "notes", nullptr, nullptr, "https://e/a", "S"});
  auto read = read_manifest(array, {});
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->version.text(), "1.4.0");
  EXPECT_EQ(read->url.value_or(""), "https://e/a");
  EXPECT_FALSE(read_manifest(Json::array({"1.4.0", nullptr, nullptr}), {}).has_value());
  EXPECT_FALSE(read_manifest(Json(3), {}).has_value());
}

}  // namespace
}  // namespace orvik::updater
