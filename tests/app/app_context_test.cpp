// The compiled-in application context and the rules the shell applies with it: the policy,
// the grants, the page bridge's acceptance of a message, and the asset scope.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_context.hpp"
#include "shell/user_agent.hpp"
#include "util/build_info.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace orvik {
namespace {

using testing::TempDir;

// Standard base64 with padding, the form a sha256 source has in a policy. The 32 digest bytes give
// 44 characters, and the buffer has one more for the NUL that sodium writes, which is where the
// conversion to std::string stops.
std::string base64_of(const Sha256Digest& digest) {
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// VERSION is the one source of the version: the context compiles it in, and the page's constant,
// which the front end compares with what the updater offers, must say the same.
TEST(AppContext, VersionFileContextAndPageAgree) {
  // Two steps up from the test data folder lead to the top of the source tree, as from
  // top/tests/data to top, where VERSION and web/ lie.
  const std::filesystem::path top = std::filesystem::path(ORVIK_TEST_DATA_DIR).parent_path().parent_path();
  auto file = read_file_bytes(top / "VERSION");
  ASSERT_TRUE(file) << file.error();
  std::string version = *file;
  while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
  // An empty version would make the comparisons below say little, so the test stops here.
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(make_app_context().version, version);
  auto logo = read_file_bytes(top / "web/src/core/appLogo.js");
  ASSERT_TRUE(logo) << logo.error();
  // Searches for the whole declaration, quotes and semicolon included: for 1.2.3 the page must
  // read 'v1.2.3'. Reformatting that line in appLogo.js fails this test even when the number is
  // right.
  EXPECT_NE(logo->find("export const APP_VERSION = 'v" + version + "';"), std::string::npos)
      << "web/src/core/appLogo.js does not carry v" << version;
}

// Pins values that other code builds on. The size equals the fallback in restore_window_geometry,
// and the minimum is what that function hands to clamp_window_frame, so a change here also changes
// how a saved frame is fitted.
TEST(AppContext, IdentityAndTheMainWindow) {
  AppContext context = make_app_context();
  EXPECT_EQ(context.product_name, "ORVIK Archive");
  EXPECT_EQ(context.version, build_version());
  EXPECT_EQ(context.identifier, "biz.orvik.archive");
  // Exactly one window is declared in the context; the capture and clipper windows named in the
  // grant tests are not in this list.
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig* main = context.window("main");
  // Fatal, since the checks that follow read through the pointer.
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->page, "index.html");
  EXPECT_EQ(main->title, "ORVIK Archive");
  EXPECT_EQ(main->width, 1200);
  EXPECT_EQ(main->height, 800);
  EXPECT_EQ(main->min_width, 480);
  EXPECT_EQ(main->min_height, 400);
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(context.asset_scope,
            (std::vector<std::string>{"$APPDATA/**", "$APPCACHE/**"}));
  ASSERT_TRUE(context.plugin_config.contains("updater"));
  EXPECT_EQ(context.plugin_config["updater"]["endpoints"].size(), 1u);
  // The built pages are compiled in and served through the context.
  for (const char* name : {"index.html", "capture.html", "clip-convert.html"}) {
    auto page = context.asset(name);
    ASSERT_TRUE(page) << name;
    EXPECT_NE(page->find("<script type=\"module\" src=\"assets/"), std::string::npos) << name;
  }
  // An unknown name gives nothing, and so does one that climbs out of the page folder: assets are
  // looked up by name among the embedded pages.
  EXPECT_FALSE(context.asset("no-such-page.html"));
  EXPECT_FALSE(context.asset("../CMakeLists.txt"));
}

// Compares pieces of the policy text. Where a piece ends in "; " it covers the directive to its
// end, so an added source fails the test; the img-src and frame-src pieces have no such ending and
// accept further sources after them.
TEST(AppContext, PolicyAdmitsHashesAndANonceInScriptSrcOnly) {
  AppContext context = make_app_context();
  std::string plain = content_security_policy(context, std::nullopt);
  EXPECT_NE(plain.find("default-src 'self' ipc: http://ipc.localhost"), std::string::npos) << plain;
  EXPECT_NE(plain.find("script-src 'self' 'wasm-unsafe-eval'; "), std::string::npos) << plain;
  EXPECT_NE(plain.find("style-src 'self' 'unsafe-inline'; "), std::string::npos) << plain;
  EXPECT_NE(plain.find("img-src 'self' asset: http://asset.localhost notelock: http://notelock.localhost blob: data:"),
            std::string::npos);
  EXPECT_NE(plain.find("frame-src 'self' asset: http://asset.localhost notelock: http://notelock.localhost blob: "
                       "http://127.0.0.1:* https://www.youtube.com https://www.youtube-nocookie.com"),
            std::string::npos);
  // Without a nonce argument the word must be missing from the whole policy, not just from
  // script-src.
  EXPECT_EQ(plain.find("nonce"), std::string::npos);

  // 'wasm-unsafe-eval' contains the text unsafe-eval' five characters in, after "wasm-". The first
  // hit for the shorter text must be that one; a plain 'unsafe-eval' earlier in the policy would
  // move it. If neither were present the test would fail too, as npos + 5 wraps round to 4.
  EXPECT_EQ(plain.find("unsafe-eval'"), plain.find("wasm-unsafe-eval'") + 5) << "only wasm may be compiled";

  const std::string hash = "'sha256-FCp5h2XxI7HTH6+2OozYKEp+7CZElfA3RS/8Qc6seMc='";
  std::string with_script = content_security_policy(context, "abc", {hash});
  // The order is fixed as well: the constant sources first, then the page's hashes, then the
  // nonce.
  EXPECT_NE(with_script.find("script-src 'self' 'wasm-unsafe-eval' " + hash + " 'nonce-abc'; "), std::string::npos)
      << with_script;
  // Never a style nonce: it would switch off 'unsafe-inline' and with it every style attribute.
  EXPECT_NE(with_script.find("style-src 'self' 'unsafe-inline'; "), std::string::npos);
  // First and last occurrence coincide, so the word appears once, and the check on script-src
  // above has shown where.
  EXPECT_EQ(with_script.find("nonce"), with_script.rfind("nonce"));
}

// Ties three build products together: the list of hashes, the page it describes and the hash
// computed here from the page's own text. If the script changed without its hash, the browser
// would refuse to run it under the policy.
TEST(AppContext, ThePrePaintScriptOfTheBuiltPageIsAdmittedByItsHash) {
  AppContext context = make_app_context();
  auto list = context.asset(std::string(kScriptHashesFile));
  ASSERT_TRUE(list) << "the build writes script-hashes.json beside the pages";
  auto hashes = page_script_hashes(*list, "index.html");
  ASSERT_EQ(hashes.size(), 1u);
  // The hash is the page's one inline script's.
  auto page = context.asset("index.html");
  ASSERT_TRUE(page);
  // Matches the bare tag, so module scripts, whose tags carry attributes, are passed over.
  size_t open = page->find("<script>");
  size_t close = page->find("</script>", open);
  ASSERT_NE(open, std::string::npos);
  // Skips the 8 characters of the opening tag: with the tag at 100 and the closing one at 150, the
  // script is the 42 characters from 108. Nothing is trimmed, because a policy hash covers the
  // exact text between the tags, white space included.
  const std::string script = page->substr(open + 8, close - open - 8);
  EXPECT_EQ(hashes[0], "'sha256-" + base64_of(sha256(script)) + "'");
  // The search starts behind the first script's end, so it finds a second inline script and not
  // the one just hashed.
  EXPECT_EQ(page->find("<script>", close), std::string::npos) << "one inline script only";
  EXPECT_TRUE(page_script_hashes(*list, "capture.html").empty());
}

// These strings end up in script-src, so an entry must be one complete sha256 source and nothing
// more. A keyword, a hash that is too short and a good hash with " 'unsafe-eval'" appended are
// each left out; the last would otherwise add a second source to the policy.
TEST(AppContext, ScriptHashListsTakeOnlyWellFormedSources) {
  const std::string good = "'sha256-FCp5h2XxI7HTH6+2OozYKEp+7CZElfA3RS/8Qc6seMc='";
  struct Case {
    std::string json;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"index.html": [")" + good + R"("]})", {good}},
      {R"({"index.html": ["'unsafe-inline'", "'sha256-short='", ")" + good + R"( 'unsafe-eval'"]})", {}},
      {R"({"index.html": "'sha256-x'"})", {}},
      {R"({"other.html": [")" + good + R"("]})", {}},
      {"not json", {}},
  };
  // Text that is not JSON, a value that is not an array and a list for another page all give an
  // empty result, not an error.
  for (const auto& c : cases) EXPECT_EQ(page_script_hashes(c.json, "index.html"), c.want) << c.json;
}

// The same command can differ by window: set_title is refused to main and granted to capture. A
// window name without grants gets nothing, not even event|listen, which main and clipper have, and
// a plugin name without a command part is refused too.
TEST(AppContext, GrantsByWindow) {
  AppContext context = make_app_context();
  struct Case {
    std::string_view window;
    std::string_view command;
    bool granted;
  };
  const Case cases[] = {
      {"main", "plugin:dialog|open", true},
      {"main", "plugin:process|exit", true},
      {"main", "plugin:window|set_theme", true},
      {"main", "plugin:window|set_title", false},
      {"main", "plugin:menu|set_as_app_menu", true},
      {"main", "plugin:event|listen", true},
      {"capture", "plugin:window|set_title", true},
      {"capture", "plugin:dialog|open", false},
      {"capture", "plugin:opener|open_url", false},
      {"capture", "plugin:updater|check", false},
      {"clipper", "plugin:window|set_title", false},
      {"clipper", "plugin:dialog|message", false},
      {"clipper", "plugin:event|listen", true},
      {"main", "plugin:global-shortcut|register", false},
      {"stranger", "plugin:event|listen", false},
      {"main", "plugin:menu", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_command_granted(context, c.window, c.command), c.granted) << c.window << " " << c.command;
  }
  // The exact text matters because check_bridge_message gives it as the reason for a Deny, as the
  // acceptance test shows.
  EXPECT_EQ(not_allowed_by_acl_text("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
}

TEST(PageBridge, ParsesTheRelaysMessage) {
  // argsJson is itself JSON text inside a JSON string, so the arguments are parsed in a second
  // step. That is why the inner quotes are escaped here.
  auto m = parse_bridge_message(
      R"({"key":"k","origin":"vessa://localhost","mainFrame":true,"id":7,"cmd":"note_get","argsJson":"{\"id\":\"a\"}"})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->key, "k");
  EXPECT_TRUE(m->main_frame);
  EXPECT_EQ(m->id, 7);
  EXPECT_EQ(m->command, "note_get");
  EXPECT_EQ(m->args, (Json{{"id", "a"}}));
  // Missing arguments and a "null" text both become an empty object, so a command can rely on
  // getting an object. A missing key is no parse error; check_bridge_message is what drops such a
  // message.
  for (std::string_view none : {R"({"origin":"x","id":1,"cmd":"c"})", R"({"origin":"x","id":1,"cmd":"c","argsJson":"null"})"}) {
    auto no_key = parse_bridge_message(none);
    ASSERT_TRUE(no_key) << none;
    EXPECT_FALSE(no_key->key);
    EXPECT_EQ(no_key->args, Json::object()) << none;
  }

  // In order: no text, not an object, no id, an id that is a string, no command, an empty command,
  // arguments that are an array, arguments given as an object instead of text, and arguments cut
  // short. Unlike arguments nested too deep, these make the whole message fail.
  for (std::string_view bad : {"", "[]", R"({"cmd":"c"})", R"({"id":"1","cmd":"c"})", R"({"id":1})",
                               R"({"id":1,"cmd":""})", R"({"id":1,"cmd":"c","argsJson":"[1]"})",
                               R"({"id":1,"cmd":"c","argsJson":{"id":"a"}})", R"({"id":1,"cmd":"c","argsJson":"{"})"}) {
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
  }
}

// Arguments nested deeper than the reader takes: the message is still read, so the call can be
// answered (with a text the page's import recognises) instead of being dropped unanswered.
TEST(PageBridge, ArgumentsTooDeepToReadLeaveTheCallAnswerable) {
  // Builds arguments of exactly the given depth: the object is one level and the arrays are the
  // rest, so depth 3 gives {"notes":[[]]}. The brackets travel inside a string, which keeps the
  // outer message shallow at any depth.
  auto envelope = [](size_t depth) {
    const std::string args = R"({"notes":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    return Json{{"key", "k"}, {"origin", "vessa://localhost"}, {"mainFrame", true}, {"id", 12}, {"cmd", "enex_commit"},
                {"argsJson", args}}
        .dump();
  };
  auto deep = parse_bridge_message(envelope(600));
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(deep->id, 12);
  EXPECT_EQ(deep->key, "k");
  EXPECT_EQ(deep->command, "enex_commit");
  // The message parsed but its arguments hold an error. The id and command checked above are what
  // an answer to the call needs.
  ASSERT_FALSE(deep->args);
  EXPECT_EQ(deep->args.error(), "arguments nested deeper than 512 levels: recursion limit");
  EXPECT_EQ(arguments_too_deep().error(), deep->args.error());

  // 512 levels is the deepest that is still read, one object with 511 arrays in it, which matches
  // the number in the error text.
  auto at_limit = parse_bridge_message(envelope(512));
  ASSERT_TRUE(at_limit) << at_limit.error();
  ASSERT_TRUE(at_limit->args) << at_limit->args.error();
  EXPECT_TRUE((*at_limit->args)["notes"].is_array());
}

TEST(PageBridge, AcceptanceRules) {
  AppContext context = make_app_context();
  const std::string key = "0123456789abcdef0123456789abcdef";
  // Starts each case from the same shape with a fixed id. The key is optional so that a missing
  // one can be told from a wrong one.
  auto message = [&](std::optional<std::string> k, std::string origin, bool main_frame, std::string cmd) {
    BridgeMessage m;
    m.key = std::move(k);
    m.origin = std::move(origin);
    m.main_frame = main_frame;
    m.id = 1;
    m.command = std::move(cmd);
    return m;
  };
  // The page address carries a path while the origin does not; the two are checked separately, and
  // the cases below vary one at a time.
  const std::string page = "vessa://localhost/index.html";
  // Each dropped case differs from the accepted first one in a single input, so its reason shows
  // which check caught it. Drop is for messages that do not prove to come from our page. Deny is
  // for our own page asking for a shell command its window has not been granted.
  struct Case {
    const char* what;
    BridgeMessage m;
    std::string page_uri;
    std::string window;
    BridgeVerdict verdict;
    // Empty for an accepted message, otherwise compared word for word.
    std::string reason;
  };
  const Case cases[] = {
      {"our page's own command", message(key, "vessa://localhost", true, "note_get"), page, "main",
       BridgeVerdict::Accept, ""},
      {"own commands are open to every window", message(key, "vessa://localhost", true, "note_get"), page, "clipper",
       BridgeVerdict::Accept, ""},
      {"a granted shell command", message(key, "vessa://localhost", true, "plugin:dialog|open"), page, "main",
       BridgeVerdict::Accept, ""},
      {"no key", message(std::nullopt, "vessa://localhost", true, "note_get"), page, "main", BridgeVerdict::Drop,
       "no key"},
      {"a wrong key of the same length", message(std::string(key.size(), 'x'), "vessa://localhost", true, "note_get"),
       page, "main", BridgeVerdict::Drop, "wrong key"},
      {"a prefix of the key", message(key.substr(0, 8), "vessa://localhost", true, "note_get"), page, "main",
       BridgeVerdict::Drop, "wrong key"},
      {"from an iframe", message(key, "vessa://localhost", false, "note_get"), page, "main", BridgeVerdict::Drop,
       "not from the top frame"},
      {"another origin", message(key, "asset://localhost", true, "note_get"), page, "main", BridgeVerdict::Drop,
       "origin asset://localhost is not ours"},
      {"a view showing a foreign page", message(key, "vessa://localhost", true, "note_get"), "https://example.com/",
       "main", BridgeVerdict::Drop, "page https://example.com/ is not ours"},
      {"a look-alike page address", message(key, "vessa://localhost", true, "note_get"), "vessa://localhost.evil/x",
       "main", BridgeVerdict::Drop, "page vessa://localhost.evil/x is not ours"},
      {"a shell command the window lacks", message(key, "vessa://localhost", true, "plugin:window|set_title"), page,
       "main", BridgeVerdict::Deny, "Command plugin:window|set_title not allowed by ACL"},
      {"the capture window cannot open dialogs", message(key, "vessa://localhost", true, "plugin:dialog|open"), page,
       "capture", BridgeVerdict::Deny, "Command plugin:dialog|open not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto decision = check_bridge_message(c.m, key, c.page_uri, context, c.window);
    EXPECT_EQ(decision.verdict, c.verdict) << c.what;
    EXPECT_EQ(decision.reason, c.reason) << c.what;
  }
  // Without a run key nothing is accepted.
  EXPECT_EQ(check_bridge_message(message("", "vessa://localhost", true, "note_get"), "", page, context, "main").verdict,
            BridgeVerdict::Drop);
}

// The scope judges a file by where it really lies, after links are followed. Links out of the data
// folder are refused although their own path is inside it, and a link that stays inside is served.
TEST(AssetScope, ServesCanonicalPathsBelowTheRootsOnly) {
  TempDir dir;
  const auto data = dir / "data";
  const auto cache = dir / "cache";
  const auto outside = dir / "outside";
  const auto vault = dir / "vault";
  for (const auto& d : {data, cache, outside, vault, data / "sub"}) std::filesystem::create_directories(d);
  testing::write_bytes(data / "sub" / "a.png", "a");
  testing::write_bytes(outside / "secret.txt", "s");
  testing::write_bytes(vault / "b.png", "b");
  std::filesystem::create_symlink(outside / "secret.txt", data / "link-out.txt");
  std::filesystem::create_symlink(outside, data / "dir-out");
  std::filesystem::create_symlink(data / "sub" / "a.png", data / "link-in.png");
  // A root reached through a link of its own still serves.
  std::filesystem::create_symlink(cache, dir / "cache-link");
  testing::write_bytes(cache / "export" / "c.pdf", "c");

  AssetScope scope;
  // The cache root is given through its link, so the table can ask for c.pdf by the link's path
  // and by the real one; both must be served.
  scope.add_patterns(make_app_context().asset_scope, data, dir / "cache-link", dir / "tmp");
  struct Case {
    std::string path;
    std::optional<std::string> error;  // nothing: served
  };
  // A plain string, so that doubled slashes, "." and ".." are joined on and reach resolve exactly
  // as written.
  const std::string d = data.string();
  // Any ".." is refused, even in /sub/../sub/a.png, which would end inside the folder. The last
  // path needs its explicit length: /sub/a.png has 10 characters, so 11 takes in the NUL and
  // leaves out the x, whereas a plain literal would stop before the NUL and name a file that is
  // served.
  const Case cases[] = {
      {d + "/sub/a.png", std::nullopt},
      {d + "//sub/./a.png", std::nullopt},
      {d + "/link-in.png", std::nullopt},
      {(dir / "cache-link" / "export" / "c.pdf").string(), std::nullopt},
      {(cache / "export" / "c.pdf").string(), std::nullopt},
      {d + "/sub/../sub/a.png", "path climbs with .."},
      {d + "/../outside/secret.txt", "path climbs with .."},
      {d + "/link-out.txt", "outside the asset scope"},
      {d + "/dir-out/secret.txt", "outside the asset scope"},
      {(outside / "secret.txt").string(), "outside the asset scope"},
      {(vault / "b.png").string(), "outside the asset scope"},
      {d + "/sub/missing.png", "no such file"},
      {"sub/a.png", "path is not absolute"},
      {d + std::string("/sub/a.png\0x", 11), "path holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto resolved = scope.resolve(c.path);
    if (c.error) {
      // Fatal, because error() may not be called on a result that holds a value.
      ASSERT_FALSE(resolved) << c.path;
      EXPECT_EQ(resolved.error(), *c.error) << c.path;
    } else {
      EXPECT_TRUE(resolved) << c.path << ": " << resolved.error();
    }
  }
  // Opening a vault adds its folder at run time.
  scope.allow_directory(vault);
  // The table above expects this same path to be refused, so it is allow_directory that makes the
  // difference.
  EXPECT_TRUE(scope.resolve((vault / "b.png").string()));
}

// The data folder is within the scope, yet some files in it must not reach a page. The refusal has
// a text of its own, apart from "outside the asset scope", so the test can tell which rule
// applied.
TEST(AssetScope, RefusesThePrivateFilesOfTheApplicationDataFolder) {
  testing::TempDir dir;
  const auto data = dir / "data";
  const auto cache = dir / "cache";
  const auto vault = dir / "vault";
  // Covers the plain names and the variants made from them: temporary and broken copies, names
  // with an id or number in the middle, and the companions of a database file.
  const std::string private_names[] = {
      "config.json", "config.json.broken-1700000000000", "config.json.tmp-0123456789ab", "clipper.json",
      "vault-key-ab12.txt", "vault-keyfile-ab12.json", "note-key-archive.json", "note-key-pins.json",
      "update-txn.json", "update-txn-2.json", "index-0123456789ab.sqlite", "index-0123456789ab.sqlite-wal",
      "index-0123456789ab.sqlite.purge.json", "x.sqlite3"};
  for (const auto& name : private_names) testing::write_bytes(data / name, "secret");
  // Near misses that must stay readable, so that the rule does not match too widely: note-key.txt
  // has no dash after "key", clipper.json.txt goes on past the private name, and sqlite.png has
  // the word in front of the dot.
  const std::string public_names[] = {"window-state.json", "note-key.txt", "update-txn.log", "clipper.json.txt",
                                      "sqlite.png", "pictures.png"};
  for (const auto& name : public_names) testing::write_bytes(data / name, "ok");
  // Same names outside the application data folder are ordinary files.
  testing::write_bytes(cache / "export" / "0123456789abcdef" / "config.json", "exported");
  testing::write_bytes(vault / "blobs" / "ab" / "abcd", "picture");
  // Links elsewhere in the scope that lead to a private file.
  std::filesystem::create_directories(cache / "svg");
  // Neither link has a private name, and this one is not even in the data folder. Both must be
  // refused because of the file they lead to.
  std::filesystem::create_symlink(data / "config.json", cache / "svg" / "innocent.svg");
  std::filesystem::create_symlink(data / "vault-key-ab12.txt", data / "pictures-link.png");

  AssetScope scope;
  scope.add_patterns(make_app_context().asset_scope, data, cache, dir / "tmp");
  scope.allow_directory(vault);
  for (const auto& name : private_names) {
    auto resolved = scope.resolve((data / name).string());
    ASSERT_FALSE(resolved) << name;
    EXPECT_EQ(resolved.error(), "a private file of the application") << name;
  }
  for (const auto& name : public_names) EXPECT_TRUE(scope.resolve((data / name).string())) << name;
  // The name config.json is private in the data folder alone; an exported file of that name in the
  // cache is served.
  EXPECT_TRUE(scope.resolve((cache / "export" / "0123456789abcdef" / "config.json").string()));
  EXPECT_TRUE(scope.resolve((vault / "blobs" / "ab" / "abcd").string()));
  EXPECT_FALSE(scope.resolve((cache / "svg" / "innocent.svg").string()));
  EXPECT_FALSE(scope.resolve((data / "pictures-link.png").string()));
}

// Turns a request address into a path and leaves judging it to AssetScope. Escapes are decoded,
// the query and fragment are cut off, and the result starts with one slash whether the address has
// /home or /%2Fhome.
TEST(AssetScope, RequestAddressesToPaths) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  // %2E%2E comes out as a plain ".." and is not resolved here, which lets AssetScope::resolve see
  // it and refuse the climb. The host must match in full, so localhost.evil gives nothing, as do
  // an empty path and another scheme.
  const Case cases[] = {
      {"asset://localhost/%2Fhome%2Fu%2Fa%20b.png", "/home/u/a b.png"},
      {"asset://localhost/home/u/a.png?x=1#f", "/home/u/a.png"},
      {"http://asset.localhost/%2Ftmp%2Fx", "/tmp/x"},
      {"asset://localhost/%2E%2E/etc/passwd", "/../etc/passwd"},
      {"asset://localhost.evil/x", std::nullopt},
      {"asset://localhost/", std::nullopt},
      {"notelock://localhost/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_request_path(c.uri), c.path) << c.uri;
}

TEST(AppContext, ContentTypes) {
  EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
  // The extension is compared without regard to case and taken from the last path part: the dot in
  // dir.d/noext belongs to a folder, so that file falls back to octet-stream.
  EXPECT_EQ(content_type_for("a/b.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("x.pdf"), "application/pdf");
  EXPECT_EQ(content_type_for("dir.d/noext"), "application/octet-stream");
  // Every file the build put into the program is served with a type of its own.
  auto paths = embedded_page_paths();
  // With no embedded files the loop would check nothing and the test would pass for no reason.
  ASSERT_FALSE(paths.empty());
  for (const auto& path : paths) {
    // Packed character maps are binary data of PDF.js's own: octet-stream is their type.
    if (path.ends_with(".bcmap")) continue;
    // octet-stream is the answer for an unknown extension, so a new kind of file in the build
    // fails here, with its path, until content_type_for knows it.
    EXPECT_NE(content_type_for(path), "application/octet-stream") << path;
  }
}

// The first bracketed part is replaced and the rest kept, including the later "(KHTML, like
// Gecko)". Nothing is returned when no change is needed, as for a Linux agent. A text without
// brackets, such as "Mac OS X", is replaced as a whole.
TEST(UserAgent, ApplePlatformsBecomeLinux) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15"},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15", std::nullopt},
      {"Mac OS X", "Mozilla/5.0 (X11; Linux x86_64)"},
  };
  for (const auto& c : cases) EXPECT_EQ(non_apple_user_agent(c.in), c.out) << c.in;
  EXPECT_TRUE(test_automation_requested("1"));
  // Exactly "1" switches it on; "true" and "1 " with a trailing space do not. The cast gives the
  // null entry the type of the others, without which the list's element type could not be deduced.
  for (const char* off : {static_cast<const char*>(nullptr), "", "0", "true", "1 "}) {
    // A null pointer must not be streamed as text, so the unset case gets a label of its own.
    EXPECT_FALSE(test_automation_requested(off)) << (off ? off : "(unset)");
  }
}

}  // namespace
}  // namespace orvik
