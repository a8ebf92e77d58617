// The converter window's waiting side: requests sent again until the page answers, given up after
// the give-up time, late answers dropped, and the texts of every failure. The test thread plays
// the page: it sees the requests the program emits and answers through `clipper_convert_done`.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "clipper/clipper_state.hpp"
#include "clipper/converter.hpp"
#include "app/lib.hpp"
#include "shell/fake/fake_shell.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;

class ConverterWindow : public ::testing::Test {
 protected:
  ConverterWindow() {
    AppBuilder builder;
    builder.invoke_handler = invoke_command;
    app = FakeShell().build_fake(std::move(builder), AppContext{}).value();
    clipper = std::make_shared<ClipperState>("/data", nullptr);
    clipper->converter_resend = 100ms;
    app->state().manage(clipper);
    app->on_emit([this](const EmittedEvent& e) {
      if (e.event != "clipper-convert") return;
      std::lock_guard lock(mutex);
      requests.push_back(e);
      seen.notify_all();
    });
  }

  std::future<std::expected<Json, std::string>> convert(std::string html = "<p>x</p>") {
    return std::async(std::launch::async, [this, html] {
      return convert_clip_html(*app, *clipper, html, Json{{"https://e.test/a.png", "blob"}});
    });
  }

  // Waits (within a generous bound) until the page has received `count` requests.
  std::vector<EmittedEvent> wait_for_requests(size_t count) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(seen.wait_for(lock, 60s, [&] { return requests.size() >= count; })) << count;
    return requests;
  }

  InvokeAnswer page_answers(const Json& args) {
    auto answer = app->invoke("clipper_convert_done", args, "clipper");
    EXPECT_EQ(answer.wait_for(60s), std::future_status::ready);
    return answer.get();
  }

  std::unique_ptr<FakeApp> app;
  std::shared_ptr<ClipperState> clipper;
  std::mutex mutex;
  std::condition_variable seen;
  std::vector<EmittedEvent> requests;
};

TEST_F(ConverterWindow, OpensOneHiddenWindow) {
  open_converter_window(*app);
  open_converter_window(*app);  // already there: nothing
  EXPECT_EQ(app->window_labels(), std::vector<std::string>{"clipper"});
  auto window = app->fake_window("clipper");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->config().page, "clip-convert.html");
  EXPECT_EQ(window->config().title, "ORVIK Archive clipper");
  EXPECT_EQ(window->config().width, 480);
  EXPECT_EQ(window->config().height, 320);
  EXPECT_EQ(window->is_visible(), false);
}

TEST_F(ConverterWindow, RequestIsSentAgainUntilThePageAnswers) {
  open_converter_window(*app);
  clipper->converter_resend = 500ms;
  auto result = convert();
  // The page answers only once the request came the third time (after two resend intervals).
  auto seen_requests = wait_for_requests(3);
  const OrderedJson& payload = seen_requests.front().payload;
  EXPECT_EQ(seen_requests.front().target, std::optional<std::string>("clipper"));
  EXPECT_EQ(payload.dump(), R"({"id":1,"html":"<p>x</p>","images":{"https://e.test/a.png":"blob"}})");
  for (const auto& again : seen_requests) EXPECT_EQ(again.payload, payload);
  const Json doc = {{"type", "doc"}, {"content", Json::array()}};
  EXPECT_EQ(page_answers({{"id", 1}, {"doc", doc}}), OrderedJson(nullptr));
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get(), doc);
  // One answer ends the repetitions (a loaded machine may have sent a fourth before it came).
  const size_t sent = wait_for_requests(3).size();
  EXPECT_LE(sent, 4u);
  EXPECT_TRUE(clipper->pending.empty());
  // The next request has the next id.
  auto next = convert();
  EXPECT_EQ(wait_for_requests(sent + 1).back().payload["id"], 2);
  page_answers({{"id", 2}, {"doc", doc}});
  EXPECT_TRUE(next.get().has_value());
}

TEST_F(ConverterWindow, AnswersAfterTheGiveUpAreDropped) {
  open_converter_window(*app);
  clipper->converter_give_up_after = 0s;  // gives up once a whole second has passed
  auto result = convert();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::unexpected(std::string("converter did not respond")));
  EXPECT_GE(requests.size(), 2u);
  EXPECT_TRUE(clipper->pending.empty());
  EXPECT_EQ(page_answers({{"id", 1}, {"doc", {{"type", "doc"}}}}), OrderedJson(nullptr));
  EXPECT_EQ(page_answers({{"id", 99}, {"error", "never asked"}}), OrderedJson(nullptr));
}

TEST_F(ConverterWindow, FailuresByCase) {
  EXPECT_EQ(convert().get(), std::unexpected(std::string("converter window was not created")));

  open_converter_window(*app);
  app->fail_emits("the page is gone");
  EXPECT_EQ(convert().get(), std::unexpected(std::string("converter event: the page is gone")));
  app->fail_emits(std::nullopt);

  struct Case {
    Json answer;  // without the id
    std::string error;
  };
  const std::vector<Case> cases = {
      {Json::object(), "converter returned an empty response"},
      {{{"doc", nullptr}}, "converter returned an empty response"},
      {{{"error", "schema exploded"}}, "converter: schema exploded"},
      {{{"doc", nullptr}, {"error", "late"}}, "converter: late"},
  };
  for (const auto& c : cases) {
    auto result = convert();
    const auto id = wait_for_requests(requests.size() + 1).back().payload["id"].get<uint64_t>();
    Json answer = c.answer;
    answer["id"] = id;
    EXPECT_EQ(page_answers(answer), OrderedJson(nullptr));
    EXPECT_EQ(result.get(), std::unexpected(c.error)) << c.answer.dump();
  }
  // The id is required and unsigned.
  EXPECT_FALSE(page_answers({{"doc", nullptr}}).has_value());
  EXPECT_FALSE(page_answers({{"id", -1}}).has_value());
}

}  // namespace
}  // namespace orvik
