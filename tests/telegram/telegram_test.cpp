// The Telegram settings: the token store with its bot lookup against a stand-in of the Bot API
// on 127.0.0.1 (named through ORVIK_TELEGRAM_API), the status object, the other commands and the
// masking of tokens in error texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capture/local_server.hpp"
#include "clipper/clipper_state.hpp"
#include "commands/app_state.hpp"
#include "app/lib.hpp"
#include "commands/dispatch.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/cmd_runner.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/vault_session.hpp"
#include "sync/engine.hpp"
#include "telegram/bot_lookup.hpp"
#include "telegram/telegram.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

// Six digits, a colon and 30 characters: the shortest form the masking recognises. The cases below
// show that five digits or 29 characters are left in clear, so shortening either part would break
// the tests that look for the hidden form.
const std::string kTelegramToken = "123456:ABCDEFGHIJKLMNOPQRSTUVWXYZabcd";

// Keeps just the nine permission bits, so the result compares directly with 0600. A failed stat is
// reported but does not stop the test; the zeroed struct then gives 0, which matches no expected
// mode.
unsigned telegram_file_mode(const Path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Two rules are at work: a non-empty segment after "/bot" is hidden whatever it holds, and a
// token-shaped run is hidden wherever it stands. The short "/botnew" needs the first rule, the
// bare token in a sentence the second.
TEST(TelegramMasks, TokensAndBotPathsAreHidden) {
  struct Case {
    std::string text;
    std::string masked;
  };
  // A segment ends at a slash, space, quote, closing bracket or angle bracket, and that character
  // survives. With a tab or nothing right after "/bot" there is no segment to hide. In the
  // "x9876543210:" case the match starts at the first digit and takes in underscores and dashes,
  // so the leading "x" and the final full stop remain.
  const std::vector<Case> cases = {
      {"GET https://api.telegram.org/bot" + kTelegramToken + "/getMe failed", "GET https://api.telegram.org/bot<hidden>/getMe failed"},
      {"token " + kTelegramToken + " was refused", "token <hidden> was refused"},
      {"/botnew y", "/bot<hidden> y"},
      {"(see /bot12:ab) and '/botx' and \"/botz\" <a href=/boty>", "(see /bot<hidden>) and '/bot<hidden>' and \"/bot<hidden>\" <a href=/bot<hidden>>"},
      {"/bot\tx", "/bot\tx"},
      {"/bot", "/bot"},
      {"/botA/botB", "/bot<hidden>/bot<hidden>"},
      {"12345:ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", "12345:ABCDEFGHIJKLMNOPQRSTUVWXYZabcd"},  // five digits
      {"123456:ABCDEFGHIJKLMNOPQRSTUVWXYZabc", "123456:ABCDEFGHIJKLMNOPQRSTUVWXYZabc"},  // 29 characters
      {"x9876543210:AAAAAAAAAAAAAAAAAAAAAAAAAAAAA_-zzz.", "x<hidden>."},
      {"two " + kTelegramToken + "," + kTelegramToken, "two <hidden>,<hidden>"},
      {"nothing secret", "nothing secret"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask_telegram_secrets(c.text), c.masked) << c.text;
    // The same text goes through the stored error as well, so a caller that reports a raw message
    // still cannot make the status show a token.
    set_telegram_error(c.text);
    EXPECT_EQ(telegram_error(), c.masked) << c.text;
  }
  // The error text outlives this test, and the status object reports it, so it is emptied here.
  set_telegram_error("");
  EXPECT_EQ(telegram_error(), "");
}

TEST(TelegramLookup, TheApiAddressAndTheTokenSegment) {
  {
    // A null value stands for an unset variable, which differs from the empty string tried in the
    // list below; both lead to the public address.
    ScopedEnv unset(kTelegramApiVariable, nullptr);
    EXPECT_EQ(telegram_api_base(), "https://api.telegram.org");
  }
  for (auto [named, base] : std::vector<std::pair<const char*, const char*>>{
           {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
           {"http://localhost/api//", "http://localhost/api"},
           {"http://[::1]:80", "http://[::1]:80"},
           {"HTTPS://example.test/api", "HTTPS://example.test/api"},
           // The token is part of the address: in clear only to this machine.
           {"http://example.test/", "https://api.telegram.org"},
           {"http://127.0.0.1.example.test/", "https://api.telegram.org"},
           {"http://127.0.0.1@example.test/", "https://api.telegram.org"},
           {"file:///etc", "https://api.telegram.org"},
           {"", "https://api.telegram.org"}}) {
    ScopedEnv env(kTelegramApiVariable, named);
    EXPECT_EQ(telegram_api_base(), base) << named;
  }
  EXPECT_EQ(encode_token_segment(kTelegramToken), kTelegramToken);
  EXPECT_EQ(encode_token_segment("a/b?c#d e%..\xff"), "a%2Fb%3Fc%23d%20e%25..%FF");
}

// The program's states with a stand-in of the Bot API that answers every `getMe` as the test says.
class TelegramCommands : public ::testing::Test {
 protected:
  TelegramCommands() {
    // The pre-routing handler replies before any route is matched, so whatever path the lookup
    // asks for is recorded and answered. That lets tests check malformed or unexpected paths
    // instead of getting a 404.
    api.routes().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's side while the test thread changes the answer or reads
      // the targets, so both go through this mutex.
      std::lock_guard lock(mutex);
      // The raw target is kept, not the decoded path; otherwise %2F inside a token could not be
      // told from a real slash.
      targets.push_back(req.target);
      res.status = answer_status;
      if (!location.empty()) res.set_header("Location", location);
      res.set_content(answer_body, "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
    api.start();
    env.emplace(kTelegramApiVariable, api.url("").c_str());
    AppBuilder builder;
    builder.invoke_handler = invoke_command;
    app = FakeShell().build_fake(std::move(builder), AppContext{}).value();
    state = std::make_shared<AppState>(data.path(), data / "cache");
    app->state().manage(state);
    app->state().manage(clipper);
  }
  // The link's error is shared by the whole process, not held by this fixture. Left set, it would
  // appear in the status of the next test.
  ~TelegramCommands() override { set_telegram_error(""); }

  // The answer holds for all later requests until it is replaced. Leaving out the third argument
  // also clears an earlier redirect target.
  void answer(int status, std::string body, std::string to = "") {
    std::lock_guard lock(mutex);
    answer_status = status;
    answer_body = std::move(body);
    location = std::move(to);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return targets;
  }
  // Goes through the app's invoke handler by command name, so argument checks are covered as well.
  // The answer is either the JSON value or the error text, which lets tests compare successes and
  // refusals alike.
  InvokeAnswer call(const std::string& name, const Json& args = Json::object()) {
    auto future = app->invoke(name, args);
    EXPECT_EQ(future.wait_for(120s), std::future_status::ready) << name;
    return future.get();
  }
  // Reads the file afresh on each call, so the tests see what was stored on disk and not a value
  // held in memory.
  Json settings() { return parse_json_text(read_bytes(config())).value(); }
  Path config() const { return data / "clipper.json"; }

  // The defaults describe an idle link: receiving is on, and there is no notebook, error, sync or
  // local pairing. Tests spell out just the fields up to the last one that differs.
  static OrderedJson status(bool configured, std::string bot, bool paired, bool receiving = true,
                            std::string notebook = "", std::string error = "", bool synced = false, bool local = false,
                            bool receiver_named = false) {
    OrderedJson s = OrderedJson::object();
    s["configured"] = configured;
    s["bot"] = bot;
    s["paired"] = paired;
    s["receiving"] = receiving;
    s["notebook"] = notebook;
    s["error"] = error;
    s["synced"] = synced;
    s["local"] = local;
    s["receiverNamed"] = receiver_named;
    s["osync"] = false;
    s["mainKnown"] = false;
    return s;
  }

  LocalServer api;
  std::mutex mutex;
  std::vector<std::string> targets;
  // Without a call to answer(), a lookup succeeds and names the bot "notes_bot".
  int answer_status = 200;
  std::string answer_body = R"({"ok":true,"result":{"username":"notes_bot"}})";
  std::string location;
  std::optional<ScopedEnv> env;
  TempDir data;
  std::unique_ptr<FakeApp> app;
  std::shared_ptr<AppState> state;
  // Uses data.path() in its initialiser, so it must stay declared after data: members are
  // initialised in the order of their declaration.
  std::shared_ptr<ClipperState> clipper = std::make_shared<ClipperState>(data.path(), nullptr);
};

TEST_F(TelegramCommands, ANewTokenResetsThePairingAndTheSameTokenKeepsIt) {
  write_bytes(config(), R"({"telegramToken":"old","telegramChat":12345,"telegramOffset":7,"notebook":"nb"})");
  // Seeded to show that a successful connection clears an old error: the status expected next has
  // an empty one.
  set_telegram_error("an earlier failure");
  const OrderedJson connected = status(true, "notes_bot", false);
  EXPECT_EQ(call("telegram_set_token", {{"token", "new"}}), InvokeAnswer(connected));
  EXPECT_EQ(seen(), std::vector<std::string>{"/botnew/getMe"});
  // The whole object is compared, so a stray or lost key fails too. The unrelated notebook
  // survives, while chat 12345 and offset 7, which belonged to the old bot, go back to 0.
  EXPECT_EQ(settings(), (Json{{"notebook", "nb"},
                              {"telegramToken", "new"},
                              {"telegramBot", "notes_bot"},
                              {"telegramReceive", true},
                              {"telegramChat", 0},
                              {"telegramPairedHere", false},
                              {"telegramLastPair", ""},
                              {"telegramOffset", 0},
                              {"telegramReceiverSeen", nullptr}}));
  // The file holds the token in clear, so only its owner may read or write it.
  EXPECT_EQ(telegram_file_mode(config()), 0600u);
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(connected));

  // Paired later; storing the same token again keeps the pairing.
  ASSERT_TRUE(write_clipper_setting(data.path(), "telegramChat", 12345));
  ASSERT_TRUE(write_clipper_setting(data.path(), "telegramOffset", 9));
  // The status counts as paired because the stored chat is not zero; the reset above would have
  // made it 0 again.
  EXPECT_EQ(call("telegram_set_token", {{"token", "new"}}), InvokeAnswer(status(true, "notes_bot", true)));
  EXPECT_EQ(settings()["telegramChat"], 12345);
  EXPECT_EQ(settings()["telegramOffset"], 9);

  // A bot without a user name is stored with the empty one.
  answer(200, R"({"ok":true,"result":{"id":1,"first_name":"Notes"}})");
  EXPECT_EQ(call("telegram_set_token", {{"token", "other"}}), InvokeAnswer(status(true, "", false)));
  EXPECT_EQ(settings()["telegramBot"], "");
  EXPECT_EQ(settings()["telegramChat"], 0);
}

TEST_F(TelegramCommands, ARefusedLookupChangesNothingAndHidesTheToken) {
  const std::string stored = R"({"telegramToken":"old","telegramChat":12345})";
  write_bytes(config(), stored);
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // A description in the answer becomes the error, with tokens masked; without a usable one the
  // HTTP status is reported. Status 200 alone is not success: "ok" must be the boolean true and
  // "result" an object, so "yes" and a bare string are both refused.
  const std::vector<Case> cases = {
      {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})", "Telegram: Unauthorized"},
      {400, R"({"ok":false,"description":"no /bot)" + kTelegramToken + R"(/getMe here"})", "Telegram: no /bot<hidden>/getMe here"},
      {404, R"({"ok":false,"description":"Not Found: )" + kTelegramToken + R"("})", "Telegram: Not Found: <hidden>"},
      {500, "<html>oops</html>", "Telegram answered 500"},
      {401, R"({"ok":false})", "Telegram answered 401"},
      {200, R"({"ok":true,"result":"notes_bot"})", "Telegram answered 200"},
      {200, R"({"ok":"yes","result":{}})", "Telegram answered 200"},
      {200, "", "Telegram answered 200"},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    EXPECT_EQ(call("telegram_set_token", {{"token", kTelegramToken}}), InvokeAnswer(std::unexpected(c.error))) << c.body;
    // Compared byte for byte, so even rewriting the file with equal settings would fail.
    EXPECT_EQ(read_bytes(config()), stored) << c.body;
  }
  // The address went out with the token as one path segment.
  EXPECT_EQ(seen().front(), "/bot" + kTelegramToken + "/getMe");
  // A refusal is the command's answer only: the status shows no error afterwards.
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(true, "", true)));
}

// Unescaped, the address would read "/bota/b?c#d/getMe": the path would end at "/bota/b", "c"
// would be a query, and the rest a fragment that is not sent.
TEST_F(TelegramCommands, TheLookupFollowsNoRedirectAndKeepsTheTokenInItsSegment) {
  LocalServer elsewhere;
  elsewhere.start();
  answer(302, "", elsewhere.url("/collect"));
  EXPECT_EQ(call("telegram_set_token", {{"token", "a/b?c#d"}}),
            InvokeAnswer(std::unexpected(std::string("Telegram answered 302"))));
  EXPECT_EQ(seen(), std::vector<std::string>{"/bota%2Fb%3Fc%23d/getMe"});
  // The 302 is reported as a plain refusal, and the server it points to must not be contacted at
  // all.
  EXPECT_EQ(elsewhere.all_requests(), 0);
  // No settings file existed before, and a refused token must not create one.
  EXPECT_FALSE(std::filesystem::exists(config()));
}

TEST(TelegramLookup, NoAnswerIsOutOfReachWithoutTheToken) {
  std::string gone;
  {
    // The server is started for its address and destroyed at the end of the block, so the lookup
    // meets a port where nobody listens any more.
    LocalServer closed;
    closed.start();
    gone = closed.url("");
  }
  auto answer = TelegramBotLookup(gone).look_up(kTelegramToken);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Telegram is out of reach: ")) << answer.error();
  // Something must follow the prefix, so the cause of the failure reaches the user.
  EXPECT_GT(answer.error().size(), std::string("Telegram is out of reach: ").size());
  EXPECT_FALSE(answer.error().contains(kTelegramToken)) << answer.error();
}

TEST_F(TelegramCommands, WithoutTheClipperTheTokenIsLookedUpAndThenRefused) {
  AppBuilder builder;
  builder.invoke_handler = invoke_command;
  auto bare = FakeShell().build_fake(std::move(builder), AppContext{}).value();
  auto ask = [&bare](const std::string& name, const Json& args = Json::object()) {
    auto future = bare->invoke(name, args);
    EXPECT_EQ(future.wait_for(120s), std::future_status::ready);
    return future.get();
  };
  const InvokeAnswer not_ready = std::unexpected(std::string("the clipper is not ready"));
  EXPECT_EQ(ask("telegram_set_token", {{"token", "new"}}), not_ready);
  EXPECT_EQ(seen().size(), 1u);
  answer(401, R"({"ok":false,"description":"Unauthorized"})");
  // The bot's refusal wins over the missing clipper, which shows that the lookup comes first and
  // the clipper is asked for afterwards.
  EXPECT_EQ(ask("telegram_set_token", {{"token", "new"}}),
            InvokeAnswer(std::unexpected(std::string("Telegram: Unauthorized"))));
  EXPECT_EQ(ask("telegram_status"), not_ready);
  EXPECT_EQ(ask("telegram_unlink"), not_ready);
}

TEST_F(TelegramCommands, TheStatusFollowsTheVaultTheSyncEngineAndTheStoredValues) {
  testing::VaultFixture vault;
  // The vault is identified by its creation number: 1700000000123 here matches the stored
  // "vault:1700000000123" below.
  write_bytes(vault.vault() / "vault.json", R"({"format":"t4vlen-vault","version":1,"created":1700000000123})");
  {
    std::lock_guard lock(state->vault_mutex);
    state->vault = vault.session;
  }
  // "telegramReceive" is the string "no", not a boolean, so it counts as absent and receiving
  // stays on.
  write_bytes(config(), R"({"telegramToken":"t","telegramBot":"b","telegramChat":5,"telegramPairedHere":true,
                           "telegramPairedVault":"vault:1700000000123","telegramReceive":"no","telegramNotebook":"nb"})");
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(true, "b", true, true, "nb", "", false, true)));

  // Another vault's pairing, or one not made here, is not local.
  ASSERT_TRUE(write_clipper_setting(data.path(), "telegramPairedVault", "vault:1"));
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(true, "b", true, true, "nb")));
  ASSERT_TRUE(write_clipper_setting(data.path(), "telegramPairedVault", "vault:1700000000123"));
  // Only the boolean true marks a pairing as made here; the string "yes" does not.
  ASSERT_TRUE(write_clipper_setting(data.path(), "telegramPairedHere", "yes"));
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(true, "b", true, true, "nb")));
  ASSERT_TRUE(write_clipper_setting(data.path(), "telegramPairedHere", true));

  // A vault.json without an integer `created` is known by its folder.
  write_bytes(vault.vault() / "vault.json", R"({"format":"t4vlen-vault","version":1,"created":"1700000000123"})");
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(true, "b", true, true, "nb")));
  ASSERT_TRUE(write_clipper_setting(data.path(), "telegramPairedVault", vault.vault().string()));
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(true, "b", true, true, "nb", "", false, true)));

  // The vault's Telegram record names a receiver.
  write_bytes(vault.vault() / "settings" / "telegram.json", R"({"id":"telegram","receiver":""})");
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(true, "b", true, true, "nb", "", false, true, false)));
  write_bytes(vault.vault() / "settings" / "telegram.json", R"({"id":"telegram","receiver":"desk-1"})");
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(true, "b", true, true, "nb", "", false, true, true)));

  // While a sync engine runs nothing is local, whatever the pairing says.
  {
    std::lock_guard lock(state->sync_mutex);
    // The presence of an engine is enough; it need not be started. The receiver's name still
    // shows, since it comes from the vault and not from the pairing.
    state->sync = std::make_shared<SyncEngine>();
  }
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(true, "b", true, true, "nb", "", true, false, true)));
  {
    std::lock_guard lock(state->sync_mutex);
    state->sync = nullptr;
  }
  // Without a vault neither.
  {
    std::lock_guard lock(state->vault_mutex);
    state->vault = nullptr;
  }
  // The receiver's name is gone as well, because its record lies in the vault's folder.
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(true, "b", true, true, "nb")));

  // Values of other types read as their defaults.
  write_bytes(config(), R"({"telegramToken":5,"telegramBot":7,"telegramChat":"5","telegramReceive":false,
                           "telegramNotebook":null})");
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(false, "", false, false)));
  // An empty token means not configured, and 5.0 is no integer, so the chat reads as unpaired.
  write_bytes(config(), R"({"telegramToken":"","telegramChat":5.0})");
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(false, "", false)));
  // Valid JSON that is not an object behaves like empty settings.
  write_bytes(config(), R"([1, 2])");
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(false, "", false)));
}

TEST_F(TelegramCommands, TheOtherCommandsStoreTheirSettingOrSayTheyAreNotHere) {
  write_bytes(config(), R"({"telegramToken":"t","telegramBot":"b","telegramChat":5,"telegramPairedHere":true,
                           "telegramLastPair":"x","telegramOffset":3,"telegramReceiverSeen":{"a":1},"port":0})");
  EXPECT_EQ(call("telegram_receive", {{"on", false}}), InvokeAnswer(status(true, "b", true, false)));
  EXPECT_EQ(settings()["telegramReceive"], false);
  // The wrong type is refused before anything is stored: the next status still shows receiving as
  // off.
  EXPECT_EQ(call("telegram_receive", {{"on", "yes"}}).error(),
            "invalid args `on` for command `telegram_receive`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(call("telegram_set_notebook", {{"notebook", "nb1"}}), InvokeAnswer(status(true, "b", true, false, "nb1")));
  // A null notebook is stored as the empty string, not as null.
  EXPECT_EQ(call("telegram_set_notebook", {{"notebook", nullptr}}), InvokeAnswer(status(true, "b", true, false, "")));
  EXPECT_EQ(settings()["telegramNotebook"], "");

  const InvokeAnswer not_here = std::unexpected(std::string("receiving Telegram messages is not part of this program"));
  EXPECT_EQ(call("telegram_pair"), not_here);
  EXPECT_EQ(call("telegram_pull"), not_here);

  EXPECT_EQ(call("telegram_unlink"), InvokeAnswer(status(false, "", false, false, "")));
  // Unlinking removes the token and bot keys and resets the pairing, but keeps the choices that do
  // not depend on the bot: receiving, the notebook and the port.
  EXPECT_EQ(settings(), (Json{{"port", 0},
                              {"telegramReceive", false},
                              {"telegramNotebook", ""},
                              {"telegramChat", 0},
                              {"telegramPairedHere", false},
                              {"telegramLastPair", ""},
                              {"telegramOffset", 0},
                              {"telegramReceiverSeen", nullptr}}));
  EXPECT_EQ(telegram_file_mode(config()), 0600u);
  // None of these commands, unlinking included, asks the Bot API anything.
  EXPECT_TRUE(seen().empty());
}

TEST_F(TelegramCommands, WaitingMessagesShowUntilTheirRecordsLeaveTheInbox) {
  const Path inbox = clipper_inbox_path(data.path());
  // A waiting key is matched to the part of the file name after the number, here "abc". "gone" has
  // no such file, so it does not keep the notice up.
  write_bytes(inbox / "1700000000000-abc.json", "{}");
  remember_waiting_telegram_message("abc");
  remember_waiting_telegram_message("gone");
  const std::string notice = "A message from Telegram is in the queue and is not a note yet";
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(false, "", false, true, "", notice)));
  set_telegram_waiting_failure("no vault is open");
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(false, "", false, true, "", notice + ": no vault is open")));
  // The link's own error comes first.
  set_telegram_error("Telegram: Conflict");
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(false, "", false, true, "", "Telegram: Conflict")));
  set_telegram_error("");

  std::filesystem::remove(inbox / "1700000000000-abc.json");
  // Nothing is told about the removal: asking for the status is what finds the record missing and
  // drops the notice.
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(false, "", false)));
  // The failure went with the last key: a new key alone shows the plain notice.
  write_bytes(inbox / "5-def.json", "{}");
  remember_waiting_telegram_message("def");
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(false, "", false, true, "", notice)));
  std::filesystem::remove(inbox / "5-def.json");
  EXPECT_EQ(call("telegram_status"), InvokeAnswer(status(false, "", false)));
}

TEST(TelegramFlow, ThroughTheRunnerWithAStandIn) {
  LocalServer api;
  api.routes().Get(R"(/bot([^/]+)/getMe)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"ok":true,"result":{"id":7,"is_bot":true,"username":"notes_bot"}})", "application/json");
    (void)req;
  });
  api.start();
  TempDir home;
  const Path config = home / "data" / "biz.orvik.archive" / "clipper.json";
  write_bytes(config, R"({"telegramToken":"old","telegramChat":12345,"telegramOffset":7,"port":0})");
  // Both commands run in one script, so the second answer shows that the status reads back what
  // the first one stored.
  auto out = testing::run_cmd_script(home,
                                     {testing::cmd_line("telegram_set_token", {{"token", kTelegramToken}}),
                                      testing::cmd_line("telegram_status")},
                                     {std::string(kTelegramApiVariable) + "=" + api.url("")});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::vector<std::string> answers;
  for (const std::string& line : out.raw) {
    // The output mixes events with answers, and just the answers are compared.
    if (!line.contains("\"event\"")) answers.push_back(line);
  }
  // Compared as text, so the order of the keys matters here too.
  const std::string expected =
      R"({"ok":{"configured":true,"bot":"notes_bot","paired":false,"receiving":true,"notebook":"","error":"",)"
      R"("synced":false,"local":false,"receiverNamed":false,"osync":false,"mainKnown":false}})";
  EXPECT_EQ(answers, (std::vector<std::string>{expected, expected}));
  // One request for two commands: the status uses the stored bot name and does no lookup.
  EXPECT_EQ(api.requests("/bot" + kTelegramToken + "/getMe"), 1);
  EXPECT_EQ(telegram_file_mode(config), 0600u);
  // The token is in the settings file and nowhere in what the program said.
  EXPECT_TRUE(read_bytes(config).contains(kTelegramToken));
  EXPECT_FALSE(out.err.contains(kTelegramToken)) << out.err;
  // Checks the raw lines, so the events filtered out above are covered too.
  for (const std::string& line : out.raw) EXPECT_FALSE(line.contains(kTelegramToken)) << line;
}

}  // namespace
}  // namespace orvik
