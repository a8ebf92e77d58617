// How answers become errors and outcomes, their user texts, and the request URL rules.
#include <gtest/gtest.h>

#include "sync/client.hpp"
#include "sync/protocol.hpp"
#include "util/diag.hpp"

namespace orvik {
namespace {

// Builds an answer that did arrive: a status and a body, with the transport error text left empty.
// An answer without a status has to be written out by hand, as in the first case below.
HttpAnswer answer(long status, std::string body) { return HttpAnswer{status, {}, std::move(body), true}; }

TEST(SyncProtocol, UserTextsOfAnswers) {
  const std::string long_text(250, 'x');
  struct Case {
    HttpAnswer answer;
    std::string text;
  };
  // The 401 and 507 texts are fixed whatever the body says. Otherwise a JSON "error" wins, without
  // its "cloud: " prefix; plain text is cut to 200 characters; an HTML or blank body falls back to
  // the status number.
  const Case cases[] = {
      {HttpAnswer{std::nullopt, "Connection refused", {}, true}, "offline: Connection refused"},
      {answer(401, R"({"error":"who are you"})"), "the server did not accept the access token"},
      {answer(404, R"({"error":"not found"})"), "not found"},
      {answer(403, R"({"error":"cloud: quota"})"), "quota"},
      {answer(500, "<html><body>boom</body></html>"), "server answered 500"},
      {answer(500, "  \n <!doctype html>"), "server answered 500"},
      {answer(500, long_text), std::string(200, 'x')},
      {answer(500, ""), "server answered 500"},
      {answer(502, "   "), "server answered 502"},
      {answer(507, R"({"error":"anything"})"), "server disk full"},
      {answer(429, R"({"error":"slow down"})"), "slow down"},
      {answer(503, R"({"error":"cloud unreachable: https://cloud.example/x?token=secret then"})"),
       "offline: the cloud is out of reach (https://cloud.example/x then)"},
      {answer(503, R"({"error":"cloud unreachable"})"), "offline: the cloud is out of reach"},
      {answer(503, R"({"error":"maintenance"})"), "maintenance"},
  };
  std::vector<std::string> lines;
  set_diag_sink([&](std::string_view line, bool) { lines.emplace_back(line); });
  for (const auto& c : cases) EXPECT_EQ(sync_error_text(sync_error_from_answer(c.answer)), c.text) << c.answer.body;
  // The sink holds a reference to the local `lines`, so it has to be removed before this function
  // returns.
  set_diag_sink(nullptr);
  // Only the two "cloud unreachable" answers log anything. The second has no detail, which leaves
  // the space after the colon.
  EXPECT_EQ(lines, (std::vector<std::string>{"[sync] cloud unreachable: https://cloud.example/x then",
                                             "[sync] cloud unreachable: "}));
}

TEST(SyncProtocol, HttpTextCountsCharactersNotBytes) {
  std::string text;
  // Each é takes two bytes, so 201 of them make 402 bytes. Cutting to 200 characters leaves 400
  // bytes, while a cut by bytes would leave 200.
  for (int i = 0; i < 201; ++i) text += "\xc3\xa9";  // é
  auto error = sync_error_from_answer(answer(500, text));
  EXPECT_EQ(sync_error_text(error).size(), 400u);
}

// A conflict or a refusal of the file is an outcome in the value; a 401 or an unreadable success
// body is an error.
TEST(SyncProtocol, PutAnswers) {
  EXPECT_EQ(read_put_answer(answer(200, R"({"sha256":"ab"})")).value(), (PutOutcome{PutOutcome::Kind::Stored, "ab", {}}));
  EXPECT_EQ(read_put_answer(answer(201, "{}")).value(), (PutOutcome{PutOutcome::Kind::Stored, "", {}}));
  EXPECT_EQ(read_put_answer(answer(409, "")).value(), (PutOutcome{PutOutcome::Kind::Conflict, "", std::nullopt}));
  EXPECT_EQ(read_put_answer(answer(409, R"({"current":"cd"})")).value(),
            (PutOutcome{PutOutcome::Kind::Conflict, "", std::string("cd")}));
  EXPECT_EQ(read_put_answer(answer(413, R"({"error":"too big"})")).value(),
            (PutOutcome{PutOutcome::Kind::Rejected, "too big", {}}));
  EXPECT_EQ(read_put_answer(answer(422, "nope")).value(), (PutOutcome{PutOutcome::Kind::Rejected, "422 nope", {}}));
  // Broken JSON under a 200 must not pass for a stored file, though a whole "{}" without a digest
  // does.
  auto cut = read_put_answer(answer(200, R"({"sha2)"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text.starts_with("answer cut short: ")) << cut.error().text;
  EXPECT_EQ(read_put_answer(answer(401, "")).error(), SyncError::auth());
}

TEST(SyncProtocol, StripUrlQueries) {
  // Only words with a scheme lose their query, so "b?c" stays, and the double space shrinks to
  // one.
  EXPECT_EQ(strip_url_queries("a  https://h/p?q=1 b?c ftp://x?y"), "a https://h/p b?c ftp://x");
  EXPECT_EQ(strip_url_queries(""), "");
}

TEST(SyncProtocol, BaseUrlsLoopbackAndRedirectRules) {
  EXPECT_EQ(sync_base_url("http://127.0.0.1:8080///"), "http://127.0.0.1:8080");
  EXPECT_EQ(sync_base_url("https://sync.example/root/"), "https://sync.example/root");
  EXPECT_TRUE(is_loopback_base_url("http://127.0.0.1:1"));
  EXPECT_TRUE(is_loopback_base_url("http://127.0.0.1:65535/x"));
  EXPECT_FALSE(is_loopback_base_url("http://localhost:8080"));
  EXPECT_FALSE(is_loopback_base_url("https://127.0.0.1:8080"));
  // Loopback needs all three: plain http, the literal address and a port.
  EXPECT_FALSE(is_loopback_base_url("http://127.0.0.1"));
  EXPECT_EQ(redirect_protocols("https://sync.example"), "https");
  EXPECT_EQ(redirect_protocols("http://127.0.0.1:9"), "http,https");
  // A space is sent as "+", so a real plus must become %2B or the two would read alike.
  EXPECT_EQ(form_encode({{"path", "notes/ab/a b+c&d=é"}, {"base", "new"}}),
            "path=notes%2Fab%2Fa+b%2Bc%26d%3D%C3%A9&base=new");
}

}  // namespace
}  // namespace orvik
