// The desktop's answers to the commands only a phone build can honour, driven through the
// dispatcher as the page drives it; and the arms of the settings, sync and inbox commands.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/lib.hpp"
#include "commands/dispatch.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/cmd_runner.hpp"
#include "support/temp_dir.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// Sends commands to the dispatcher in a fake app, and a few again through the command runner, and
// compares the whole answer as text. answer_text() waits for a call and prints its result, while
// refused(), arg_error() and missing() build the texts to expect in the same form. A row of the
// table thus expects a constant answer, the Android refusal or an argument error. The listing test
// calls no command: it checks the names, the inline flag and the bindings that the dispatcher
// reports.
std::unique_ptr<FakeApp> mobile_commands_make_app() {
  AppBuilder builder;
  builder.invoke_handler = invoke_command;
  auto app = FakeShell().build_fake(std::move(builder), AppContext{}).value();
  // No vault is put into the state, so the calls made through this app are answered without an
  // open one.
  app->state().manage(std::make_shared<AppState>("/data", "/cache"));
  return app;
}

// The answer as the page receives it: {"ok": value} or {"err": text}, keys in the order sent.
std::string answer_text(std::future<InvokeAnswer> future) {
  // This text equals no expected answer, so a call that never finishes fails its own comparison
  // with a readable reason.
  if (future.wait_for(60s) != std::future_status::ready) return "<no answer>";
  auto answer = future.get();
  OrderedJson out = OrderedJson::object();
  // Success is decided by the answer, not by its value: a null value still counts and prints as
  // {"ok":null}, as for android_clip_wipe.
  if (answer) {
    out["ok"] = *answer;
  } else {
    out["err"] = answer.error();
  }
  return out.dump();
}

// The text starts with the command's own name: refused("android_share") gives
// {"err":"android_share works only on Android"}.
std::string refused(const std::string& command) {
  return OrderedJson{{"err", command + " works only on Android"}}.dump();
}

// The dump escapes quotes, so a cause can be passed as it reads, for example with "yes" in plain
// quotes.
std::string arg_error(const std::string& command, const std::string& key, const std::string& cause) {
  return OrderedJson{{"err", "invalid args `" + key + "` for command `" + command + "`: " + cause}}.dump();
}

// The cause names the command and the key once more, so both appear twice in the finished text.
std::string missing(const std::string& command, const std::string& key) {
  return arg_error(command, key, "command " + command + " missing required key " + key);
}

// Arguments are decoded before the platform is considered. With deep set to true,
// android_import_tree reaches the refusal; with "yes" it stops at the argument error. A change
// that refused first would break the rows with bad arguments.
TEST(PhoneOnlyCommands, AnswerFromTheDesktopTableAfterDecodingTheirArguments) {
  auto app = mobile_commands_make_app();
  // args goes to the command as it stands, and answer is the complete text expected back, not a
  // part of it.
  struct Row {
    std::string command;
    Json args;
    std::string answer;
  };
  // The JSON library tells objects from arrays by their shape: {{"deep", true}} is an object,
  // while {"/a", 2} is an array because its parts are not pairs. Where several required keys are
  // absent, the error names one: android_open_file without path and mode reports path, and
  // android_open_with without activity and mode reports activity.
  const std::vector<Row> rows = {
      {"storage_permission_status", Json::object(), R"({"ok":true})"},
      {"storage_permission_request", Json::object(), R"({"ok":true})"},
      {"android_pick_directory", Json::object(), refused("android_pick_directory")},
      {"android_import_tree", {{"deep", true}}, refused("android_import_tree")},
      {"android_import_tree", {{"deep", "yes"}},
       arg_error("android_import_tree", "deep", R"(invalid type: string "yes", expected a boolean)")},
      {"android_import_tree", Json::object(), missing("android_import_tree", "deep")},
      {"android_pick_files", {{"kind", "image"}}, refused("android_pick_files")},
      {"android_pick_files", Json::object(), missing("android_pick_files", "kind")},
      {"android_picker_caps", Json::object(), R"({"ok":{"camera":false,"recorder":false,"scanner":false}})"},
      {"android_open_file", {{"path", "/home/u/a.pdf"}, {"mime", "application/pdf"}, {"mode", "view"}},
       refused("android_open_file")},
      // Nullable keys may be left out altogether.
      {"android_open_file", {{"path", "/home/u/a.pdf"}, {"mode", "send"}}, refused("android_open_file")},
      {"android_open_file", {{"mime", nullptr}}, missing("android_open_file", "path")},
      {"android_share", {{"subject", nullptr}, {"text", "x"}, {"paths", {"/home/u/a"}}, {"mime", nullptr}},
       refused("android_share")},
      {"android_share", {{"paths", Json::array()}}, refused("android_share")},
      {"android_share", {{"subject", nullptr}, {"text", "x"}, {"mime", nullptr}}, missing("android_share", "paths")},
      {"android_share", {{"paths", {"/a", 2}}},
       arg_error("android_share", "paths", "invalid type: integer `2`, expected a string")},
      {"android_share", {{"text", 5}, {"paths", {"/a"}}},
       arg_error("android_share", "text", "invalid type: integer `5`, expected a string")},
      {"android_copy_image", {{"data", "iVBORw0KGgo="}, {"secure", false}}, refused("android_copy_image")},
      {"android_copy_image", {{"data", "iVBORw0KGgo="}, {"secure", "yes"}},
       arg_error("android_copy_image", "secure", R"(invalid type: string "yes", expected a boolean)")},
      {"android_copy_image", {{"secure", true}}, missing("android_copy_image", "data")},
      {"android_clipboard_image", Json::object(), refused("android_clipboard_image")},
      {"android_clip_wipe", Json::object(), R"({"ok":null})"},
      {"android_read_content_uri", {{"uri", "content://x/1"}}, refused("android_read_content_uri")},
      {"android_read_content_uri", {{"uri", nullptr}},
       arg_error("android_read_content_uri", "uri", "invalid type: null, expected a string")},
      {"android_pin_note", {{"id", "n1"}, {"title", nullptr}}, refused("android_pin_note")},
      {"android_pin_note", {{"id", "n1"}, {"title", "Groceries"}}, refused("android_pin_note")},
      {"android_pin_note", {{"title", "Groceries"}}, missing("android_pin_note", "id")},
      {"android_widget_publish", {{"json", "{}"}}, refused("android_widget_publish")},
      {"android_widget_publish", {{"json", Json::object()}},
       arg_error("android_widget_publish", "json", "invalid type: map, expected a string")},
      {"android_openers", {{"path", "/home/u/a.txt"}}, refused("android_openers")},
      {"android_openers", {{"path", "/home/u/a.txt"}, {"mime", 3}},
       arg_error("android_openers", "mime", "invalid type: integer `3`, expected a string")},
      {"android_open_with",
       {{"path", "/home/u/a"}, {"pkg", "org.x"}, {"activity", ".Main"}, {"mime", nullptr}, {"mode", "view"}},
       refused("android_open_with")},
      {"android_open_with", {{"path", "/home/u/a"}, {"pkg", "org.x"}}, missing("android_open_with", "activity")},
  };
  for (const auto& row : rows) {
    // Each call is finished before the next one starts, and all rows share one app. The command
    // and its arguments are printed with a failure, since many rows use the same command.
    EXPECT_EQ(answer_text(app->invoke(row.command, row.args)), row.answer) << row.command << " " << row.args.dump();
  }
}

// All 24 calls are started before the first answer is read, so they may overlap. An answer that
// depended on an earlier call, such as a permission granted only once, would show here.
TEST(PhoneOnlyCommands, ConstantAnswersHoldOnEveryCall) {
  auto app = mobile_commands_make_app();
  std::vector<std::future<InvokeAnswer>> answers;
  for (int i = 0; i < 8; ++i) {
    // Called without an argument object, which these three commands accept because they need no
    // keys.
    answers.push_back(app->invoke("storage_permission_request"));
    answers.push_back(app->invoke("android_clip_wipe"));
    answers.push_back(app->invoke("android_picker_caps"));
  }
  // The step of three follows the order in which the loop above stored the answers: i is the
  // permission, i + 1 the wipe and i + 2 the capabilities.
  for (size_t i = 0; i < answers.size(); i += 3) {
    // answer_text() takes the future by value, and a future can be moved but not copied.
    EXPECT_EQ(answer_text(std::move(answers[i])), R"({"ok":true})");
    EXPECT_EQ(answer_text(std::move(answers[i + 1])), R"({"ok":null})");
    EXPECT_EQ(answer_text(std::move(answers[i + 2])), R"({"ok":{"camera":false,"recorder":false,"scanner":false}})");
  }
}

// The commands of the settings and onboarding front end, the clipper, share inbox and Telegram
// pages, the update and placement banners and the phone layout: a renamed or dropped one fails here.
TEST(CommandArms, TheSettingsSyncAndInboxCommandsAreAllListed) {
  // The views point at string literals, which live as long as the program does.
  const std::set<std::string_view> expected = {
      "legacy_status", "legacy_migrate", "update_mobile_info", "update_apk_open", "update_installer_open",
      "update_log", "app_location", "app_fix_translocation", "app_move_to_applications",
      "app_relaunch_updated", "app_txn_begin", "app_txn_confirm", "app_txn_abort", "app_txn_pending",
      "telegram_status", "telegram_set_token", "telegram_pair", "telegram_receive", "telegram_set_notebook",
      "telegram_unlink", "telegram_pull", "attachments_index", "attach_queue_status", "conflicts_list",
      "conflicts_tidy", "conflicts_detail", "conflict_resolve", "share_pending", "share_save", "share_discard",
      "share_page", "share_load_page", "storage_permission_status", "storage_permission_request",
      "android_pick_directory", "android_import_tree", "clipper_status", "clipper_retry",
      "clipper_convert_done", "android_pick_files", "android_picker_caps", "android_open_file",
      "android_share", "android_copy_image", "android_clipboard_image", "android_clip_wipe",
      "android_read_content_uri", "android_pin_note", "android_widget_publish", "share_temp_file",
      "android_openers", "android_open_with", "sync_config_get", "sync_config_set", "sync_status",
      "sync_migration_held", "sync_now", "sync_wake", "sync_note_download", "sync_note_remove",
      "sync_notebook_modes", "sync_notebook_sizes", "sync_notebook_mode_set",
  };
  // A set swallows repeated names, so the count shows when an entry was doubled or lost while
  // editing. Whoever adds a name has to raise the number too.
  ASSERT_EQ(expected.size(), 63u);
  // Kept in a variable of its own, because the views in the set below may point into it.
  auto names = command_names();
  const std::set<std::string_view> listed(names.begin(), names.end());
  // Missing names are gathered rather than failed one by one, so a single failure prints them all.
  // The check runs one way: a command that is listed but not expected here passes.
  std::set<std::string_view> absent;
  for (std::string_view name : expected) {
    if (!listed.contains(name)) absent.insert(name);
    // None of them is answered inline: each runs as its own task.
    EXPECT_FALSE(command_is_inline(name)) << name;
  }
  EXPECT_EQ(absent, std::set<std::string_view>{});
  // Compared with an empty list instead of by size, so that a failure prints the problems
  // themselves.
  EXPECT_EQ(command_binding_problems(), std::vector<std::string>{});
}

TEST(PhoneOnlyCommands, OrvikCmdAnswersThemAsThePageSendsThem) {
  testing::TempDir home;
  // The script has no vault_open line, so these answers must come without a vault. The permission
  // request stands twice to show that its answer stays the same.
  auto out = testing::run_cmd_script(
      home, {
                R"({"cmd":"android_picker_caps","args":{}})",
                R"({"cmd":"storage_permission_request","args":{}})",
                R"({"cmd":"storage_permission_request","args":{}})",
                R"({"cmd":"android_clip_wipe","args":{}})",
                R"({"cmd":"android_share","args":{"subject":null,"text":"x","paths":["/home/u/a"],"mime":null}})",
                R"({"cmd":"android_share","args":{"subject":null,"text":"x","mime":null}})",
            });
  // A command that answers with an error does not make the runner fail: the last two lines are
  // errors and the exit code is still 0.
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // The lines are compared as printed, one for each command and in the order of the script, so the
  // key order is checked as well.
  EXPECT_EQ(out.raw, (std::vector<std::string>{
                         R"({"ok":{"camera":false,"recorder":false,"scanner":false}})",
                         R"({"ok":true})",
                         R"({"ok":true})",
                         R"({"ok":null})",
                         R"({"err":"android_share works only on Android"})",
                         "{\"err\":\"invalid args `paths` for command `android_share`: command android_share "
                         "missing required key paths\"}",
                     }));
}

}  // namespace
}  // namespace orvik
