// The command dispatcher: the fixed table, exact matching, the inline and spawning arms, and the
// decoding of keyed arguments with the shell's error texts.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <set>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "commands/call.hpp"
#include "commands/dispatch.hpp"
#include "app/lib.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// The tests call invoke_command through a fake app and check what comes back: an InvokeAnswer,
// which holds either a Json value or an error text. The tests of the dispatcher send commands
// through app->invoke and read the returned future, while the decode test builds an InvokeMessage
// by hand and asks a CommandCall for typed arguments. The managed AppState belongs to the app, so
// it starts fresh with each make_app, but the list of files waiting to be opened is reached
// through free functions and outlives an app. The last test needs no app and checks
// InvokeResponder alone.
std::unique_ptr<FakeApp> make_app(bool with_state = true) {
  AppBuilder builder;
  builder.invoke_handler = invoke_command;
  auto app = FakeShell().build_fake(std::move(builder), AppContext{}).value();
  if (with_state) app->state().manage(std::make_shared<AppState>("/data", "/cache"));
  return app;
}

// Takes the future by value because get() may be called only once. An answer slower than 60
// seconds is recorded as a failure, yet the caller still receives the real answer once it arrives.
InvokeAnswer dispatch_answer_of(std::future<InvokeAnswer> future) {
  EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
  return future.get();
}

// An unexpected success comes back as "<answered ...>" with its value. error() must not be read on
// an answer that holds a value, and this way the caller's comparison fails with the value in view.
std::string error_of(std::future<InvokeAnswer> future) {
  auto answer = dispatch_answer_of(std::move(future));
  EXPECT_FALSE(answer.has_value());
  return answer ? std::string("<answered ") + answer->dump() + ">" : answer.error();
}

TEST(DispatchTable, HoldsEveryCommandOnceWithSoundBindings) {
  auto names = command_names();
  // The count is fixed on purpose: adding or removing a command means changing it here too.
  ASSERT_EQ(names.size(), 157u);
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  for (std::string_view name : names) {
    // Both bounds are inclusive; "search", with 6 letters, sits on the lower one.
    EXPECT_GE(name.size(), 6u) << name;
    EXPECT_LE(name.size(), 26u) << name;
    // The cast matters because islower is undefined for a negative char. Digits, capitals and
    // hyphens all fail this check.
    for (char c : name) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || c == '_') << name;
  }
  std::set<std::string_view> inline_names;
  for (std::string_view name : names) {
    if (command_is_inline(name)) inline_names.insert(name);
  }
  // Compared as a set, so table order does not matter, but a command that becomes inline or stops
  // being so has to be changed here as well.
  EXPECT_EQ(inline_names, (std::set<std::string_view>{"glass_active", "window_state_get", "window_state_set",
                                                      "open_files_take", "menu_set_lang"}));
  // Comparing with an empty vector, rather than testing for emptiness, prints the problems when
  // there are some.
  EXPECT_EQ(command_binding_problems(), std::vector<std::string>{});
}

TEST(DispatchTable, EveryNameIsTakenByItsArm) {
  auto app = make_app();
  for (std::string_view name : command_names()) {
    // An empty argument object is enough here. A command may refuse it for a missing key or a
    // missing vault; the only answer that fails the test is the one for an unknown name.
    auto answer = dispatch_answer_of(app->invoke(std::string(name), Json::object()));
    if (!answer) {
      EXPECT_NE(answer.error(), command_not_found_text(name));
    }
  }
}

TEST(DispatchMatching, OnlyTheExactBytesMatch) {
  auto app = make_app();
  // The explicit length 9 keeps the trailing NUL, which a comparison of C strings would overlook
  // and take for note_get. The 27 characters of "note_get_and_some_more_text" go one past the
  // longest name the table test allows.
  const std::vector<std::string> near_misses = {
      "Note_get", "note_get ", " note_get", "note_ge", "note_gett", "NOTE_GET", "note-get", "",
      std::string("note_get\0", 9), "note_get_and_some_more_text", "plugin:window|set_title",
  };
  for (const auto& name : near_misses) {
    EXPECT_EQ(error_of(app->invoke(name)), command_not_found_text(name)) << name;
  }
  // The loop builds its expected text with the same function, so this literal is what holds the
  // wording itself in place.
  EXPECT_EQ(command_not_found_text("Note_get"), "Command Note_get not found");
  // The exact name reaches its handler.
  EXPECT_EQ(error_of(app->invoke("note_get", {{"id", "x"}})), "no vault is open");
}

TEST(DispatchArms, InlineArmsAnswerBeforeDispatchReturns) {
  auto app = make_app();
  auto glass = app->invoke("glass_active");
  // A wait of 0 s only polls: the future has to be ready as soon as invoke returns. A command
  // handed to another thread would usually still be pending here.
  ASSERT_EQ(glass.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(glass.get(), InvokeAnswer(Json(false)));
  auto menu = app->invoke("menu_set_lang", {{"lang", "de"}});
  ASSERT_EQ(menu.wait_for(0s), std::future_status::ready);
  // A null answer is a success with nothing to say, distinct from an error.
  EXPECT_EQ(menu.get(), InvokeAnswer(Json(nullptr)));
}

TEST(DispatchArms, OpenFilesTakeEmptiesTheList) {
  auto app = make_app();
  // The list is shared by the whole process, so whatever an earlier test left in it is thrown away
  // first.
  take_pending_open_files();
  append_pending_open_files({"/a", "/b"});
  append_pending_open_files({"/a"});
  // Both appends are joined in order and the repeated "/a" is kept: the list does not remove
  // duplicates.
  EXPECT_EQ(dispatch_answer_of(app->invoke("open_files_take")), InvokeAnswer(Json({"/a", "/b", "/a"})));
  EXPECT_EQ(dispatch_answer_of(app->invoke("open_files_take")), InvokeAnswer(Json::array()));
}

TEST(DispatchArms, CallsAtOnceAllAnswer) {
  auto app = make_app();
  std::vector<std::future<InvokeAnswer>> answers;
  // All 64 calls are started before the first answer is awaited, so they can overlap. Odd turns
  // send search and even ones note_save, both without arguments, so each has to end in an error.
  for (int i = 0; i < 64; ++i) answers.push_back(app->invoke(i % 2 ? "search" : "note_save"));
  for (auto& answer : answers) EXPECT_FALSE(dispatch_answer_of(std::move(answer)).has_value());
}

TEST(DispatchArguments, DecodingFailuresGiveTheShellsTexts) {
  auto app = make_app();
  struct Case {
    std::string command;
    InvokeBody body;
    std::string error;
  };
  // A null body reads like an empty object, so both report the key as missing, while a null under
  // the key is a value of the wrong type. Nothing is converted: the number 1 and the text "yes"
  // are both refused as booleans.
  const std::vector<Case> cases = {
      {"menu_set_lang", Json::object(),
       "invalid args `lang` for command `menu_set_lang`: command menu_set_lang missing required key lang"},
      {"menu_set_lang", Json(nullptr),
       "invalid args `lang` for command `menu_set_lang`: command menu_set_lang missing required key lang"},
      {"menu_set_lang", Json{{"lang", 5}},
       "invalid args `lang` for command `menu_set_lang`: invalid type: integer `5`, expected a string"},
      {"menu_set_lang", Json{{"lang", nullptr}},
       "invalid args `lang` for command `menu_set_lang`: invalid type: null, expected a string"},
      {"menu_set_lang", Json::array({"ro"}),
       "invalid args `lang` for command `menu_set_lang`: invalid type: sequence, expected a map"},
      {"menu_set_lang", RawBody{"ro"},
       "invalid args `lang` for command `menu_set_lang`: expected a JSON value for key lang, got a raw byte body"},
      {"window_state_set", Json{{"on", "yes"}},
       "invalid args `on` for command `window_state_set`: invalid type: string \"yes\", expected a boolean"},
      {"window_state_set", Json{{"on", 1}},
       "invalid args `on` for command `window_state_set`: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(app->invoke_body(c.command, c.body)), c.error) << c.command;
  }
}

TEST(DispatchArguments, MissingManagedStateNamesFieldAndCommand) {
  auto app = make_app(/*with_state=*/false);
  EXPECT_EQ(error_of(app->invoke("window_state_get")),
            "state not managed for field `state` on command `window_state_get`");
  // Keys decode in order: the key comes before the state, so its error wins.
  EXPECT_EQ(error_of(app->invoke("window_state_set")),
            "invalid args `on` for command `window_state_set`: command window_state_set missing required key on");
}

// Decoding as a handler sees it, over a message of our own.
InvokeMessage message_with(FakeApp& app, Json body) {
  InvokeMessage message;
  message.command = "some_cmd";
  message.body = std::move(body);
  // A plain pointer: the app must outlive the message.
  message.app = &app;
  return message;
}

TEST(CommandCallDecode, TypesRangesAndOptionalKeys) {
  auto app = make_app();
  // 5000000000 is above the i32 maximum of 2147483647 and fits i64, so the same key can serve for
  // a refusal and for a success.
  auto message = message_with(*app, {{"n", -1},
                                     {"big", 5000000000LL},
                                     {"f", 1.5},
                                     {"list", {"a", 2}},
                                     {"names", {"a", "b"}},
                                     {"nothing", nullptr},
                                     {"ok", true}});
  CommandCall call(message);
  // Decoding does not use the message up: keys refused here under one type are decoded again below
  // under another.
  auto fails = [&](auto spec, const std::string& cause) {
    auto decoded = call.decode(spec);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), fmt::format("invalid args `{}` for command `some_cmd`: {}", spec.key, cause));
  };
  // An integer outside the target's range is an "invalid value", while a different kind of JSON
  // value is an "invalid type". So -1 for u32 fails as a value, and 1.5 for i64 as a type.
  fails(arg<uint32_t>("n"), "invalid value: integer `-1`, expected u32");
  fails(arg<int32_t>("big"), "invalid value: integer `5000000000`, expected i32");
  fails(arg<int64_t>("f"), "invalid type: floating point `1.5`, expected i64");
  fails(arg<std::vector<std::string>>("list"), "invalid type: integer `2`, expected a string");
  // Optional covers an absent key or a null only; a value that is present still has to have the
  // right type.
  fails(optional_arg<bool>("n"), "invalid type: integer `-1`, expected a boolean");

  // The results come back as one tuple in the order asked. The state is looked up in the app and
  // not in the body, and a key may be absent with either spelling of an optional argument.
  auto decoded = call.decode(arg<int64_t>("n"), arg<int64_t>("big"), arg<double>("f"),
                             arg<std::vector<std::string>>("names"), optional_arg<std::string>("absent"),
                             optional_arg<std::string>("nothing"), arg<std::optional<bool>>("absent"),
                             arg<Json>("list"), arg<bool>("ok"), state_arg<AppState>("state"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // These names refer into decoded, which has to stay alive while they are used.
  auto& [n, big, f, names, absent, nothing, absent_too, list, ok, state] = *decoded;
  EXPECT_EQ(n, -1);
  EXPECT_EQ(big, 5000000000LL);
  EXPECT_EQ(f, 1.5);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(absent.has_value());
  EXPECT_FALSE(nothing.has_value());
  EXPECT_FALSE(absent_too.has_value());
  EXPECT_EQ(list, Json({"a", 2}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(state->data_dir, "/data");

  // The first failing argument, in the order asked, is the answer.
  auto first = call.decode(arg<std::string>("ok"), arg<std::string>("missing"));
  // Both arguments are bad, one by type and one by absence, and only the first is reported.
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "invalid args `ok` for command `some_cmd`: invalid type: boolean `true`, expected a string");
}

TEST(InvokeResponder, AnswersExactlyOnceAndNeverLeavesACallHanging) {
  std::vector<InvokeAnswer> answers;
  {
    // The callback writes into answers by reference, so the vector is declared outside the blocks
    // and outlives both responders.
    InvokeResponder responder("note_get", [&](InvokeAnswer a) { answers.push_back(std::move(a)); });
    responder.resolve(Json(1));
    // The call is already answered, so this is dropped, and the responder's end adds nothing
    // either.
    responder.reject("late");
    EXPECT_TRUE(responder.answered());
  }
  {
    InvokeResponder dropped("note_get", [&](InvokeAnswer a) { answers.push_back(std::move(a)); });
    // The moved-to responder takes over the duty to answer. Both end with this block, yet only one
    // of them may report the missing answer.
    InvokeResponder moved = std::move(dropped);
  }
  // One answer from each block; a third would mean a late or a doubled answer got through.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], InvokeAnswer(Json(1)));
  EXPECT_EQ(answers[1], InvokeAnswer(std::unexpected("note_get: the command ended without an answer")));
}

}  // namespace
}  // namespace orvik
