// The per-page resource table and the plug-in routing of the in-process shell.
#include <gtest/gtest.h>

#include "shell/fake/fake_shell.hpp"
#include "shell/resources.hpp"

namespace orvik {
namespace {

// A and B are unrelated types, so a lookup can fail on the type although the id exists.
struct A {
  int value;
};
struct B {};

TEST(ShellResources, TypedLookupsCloseAndAFreshTablePerPage) {
  ResourceTables tables;
  // The handle shares ownership of the table, which matters further down, where the table is
  // forgotten while this handle still holds it.
  auto table = tables.table("main");
  EXPECT_EQ(table->add(std::make_shared<A>(A{7})), 1u);
  EXPECT_EQ(table->add(std::make_shared<B>()), 2u);
  EXPECT_EQ(table->get<A>(1).value()->value, 7);
  EXPECT_EQ(table->get<A>(2).error(), "The resource id 2 is invalid.");  // another type
  EXPECT_EQ(table->get<A>(9).error(), "The resource id 9 is invalid.");
  EXPECT_EQ(table->take<B>(1).error(), "The resource id 1 is invalid.");
  EXPECT_TRUE(table->get<A>(1).has_value()) << "a refused take keeps the object";
  EXPECT_TRUE(table->close(2).has_value());
  EXPECT_EQ(table->close(2).error(), "The resource id 2 is invalid.");
  // Id 2 was closed, yet the next object gets 3, so an old id kept by a page cannot reach a newer
  // object.
  EXPECT_EQ(table->add(std::make_shared<B>()), 3u) << "ids are not handed out twice";
  EXPECT_EQ(tables.table("other")->get<A>(1).error(), "The resource id 1 is invalid.") << "one table per window";

  // A weak pointer watches the object without keeping it alive. After forget, "main" gets an empty
  // table, but the old one lives on through the local handle; the object expires once that handle
  // is reset too.
  std::weak_ptr<A> held = table->get<A>(1).value();
  tables.forget("main");
  EXPECT_EQ(tables.table("main")->get<A>(1).error(), "The resource id 1 is invalid.");
  table.reset();
  EXPECT_TRUE(held.expired()) << "a reloaded page's objects are dropped";
  // Numbering belongs to the table, so a fresh one starts at 1 again.
  EXPECT_EQ(tables.table("main")->add(std::make_shared<A>(A{1})), 1u);

  // A channel id must come as an object with a number that fits 32 unsigned bits: 4294967296 is
  // one too many, and the text form is refused.
  EXPECT_EQ(channel_id_of(Json{{"channel", 5}}), 5u);
  EXPECT_FALSE(channel_id_of(Json{{"channel", -1}}).has_value());
  EXPECT_FALSE(channel_id_of(Json{{"channel", 4294967296ull}}).has_value());
  EXPECT_FALSE(channel_id_of(Json("__CHANNEL__:5")).has_value());
}

TEST(ShellResources, PluginCommandsAndChannelsInTheFakeShell) {
  AppBuilder builder;
  Plugin echo;
  echo.name = "echo";
  echo.on_command = [](InvokeMessage&& message) {
    // Returning false disowns the command, which the caller then sees as "not found".
    if (message.command != "send") return false;
    const Json& args = std::get<Json>(message.body);
    Channel channel(*message.app, message.window_label, *channel_id_of(args["onEvent"]));
    channel.send(OrderedJson{{"n", 1}});
    channel.send(OrderedJson{{"n", 2}});
    // The object goes into the table of the calling window and its id is the answer, here 1 as the
    // first entry.
    message.responder.resolve(message.app->resources(message.window_label)->add(std::make_shared<A>(A{3})));
    return true;
  };
  builder.plugins.push_back(echo);
  FakeShell shell;
  auto app = shell.build_fake(std::move(builder), AppContext{});
  ASSERT_TRUE(app.has_value());
  // Plug-in commands are named "plugin:", the plug-in, "|" and the command. The last argument is
  // the calling window, whose label also becomes the target of the channel messages.
  auto answer = (*app)->invoke("plugin:echo|send", Json{{"onEvent", Json{{"channel", 9}}}}, "capture").get();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, 1);
  const auto sent = (*app)->emitted();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "capture");
  EXPECT_EQ(sent[0].event, "vessa://channel");
  EXPECT_EQ(sent[0].payload.dump(), R"({"id":9,"message":{"n":1}})");
  EXPECT_EQ(sent[1].payload.dump(), R"({"id":9,"message":{"n":2}})");
  EXPECT_EQ((*app)->invoke("plugin:echo|other").get().error(), "Command plugin:echo|other not found");
  // Id 1 exists in the table of "capture" but not in that of "main", so one window cannot close
  // another's object.
  EXPECT_EQ((*app)->invoke("plugin:resources|close", Json{{"rid", 1}}, "main").get().error(),
            "The resource id 1 is invalid.");
  EXPECT_TRUE((*app)->invoke("plugin:resources|close", Json{{"rid", 1}}, "capture").get().has_value());
  (*app)->invoke("plugin:echo|send", Json{{"onEvent", Json{{"channel", 9}}}}, "capture").get();
  (*app)->reload_page("capture");
  // The second send was given id 2, since 1 had been used. Reloading the page dropped its table,
  // so closing 2 now fails.
  EXPECT_EQ((*app)->invoke("plugin:resources|close", Json{{"rid", 2}}, "capture").get().error(),
            "The resource id 2 is invalid.");
}

}  // namespace
}  // namespace orvik
