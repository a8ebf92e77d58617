// The clipper's loopback server: the port it binds, the video page and the "not found" answers,
// asked over real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "clipper/clipper_state.hpp"
#include "clipper/held_ports.hpp"
#include "clipper/loopback.hpp"
#include "support/temp_dir.hpp"
#include "util/ascii.hpp"
#include "util/diag.hpp"

namespace orvik {
namespace {

using testing::HeldPort;
using testing::hold_block;
using testing::TempDir;

// Starts the loopback server on ports the tests arrange, asks it over real sockets with libcurl,
// and compares status, headers and whole bodies with the expected ones. The fixture writes the
// port setting into a temporary folder and shares one ClipperState with the server, so set_port
// has to come before start_loopback_server. Next to the answers, the tests check what the server
// leaves behind: the running flag and port in the state, the history and the captured diagnostic
// lines. Failing threads are simulated through LoopbackOptions, and taken ports through
// hold_block.
struct Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// libcurl may hand over one body in several pieces, so the bytes are appended. Returning a count
// other than the one received would make libcurl abort the transfer.
size_t keep_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Called for one header line at a time. The status line and the closing blank line hold no colon
// and are skipped; names are lower-cased so that a lookup works however the server writes them,
// and a repeated header keeps its last value.
size_t keep_header(char* data, size_t size, size_t count, void* out) {
  std::string_view line(data, size * count);
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    (*static_cast<std::map<std::string, std::string>*>(out))[ascii_lower(line.substr(0, colon))] =
        std::string(trim_ascii_white_space(line.substr(colon + 1)));
  }
  // The full size is returned for skipped lines too, because a smaller count would end the request
  // with a write error.
  return size * count;
}

// One request with libcurl; `target` goes on the wire as given.
Reply request(uint16_t port, const std::string& target, const std::string& method = "GET") {
  Reply reply;
  CURL* h = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Without this libcurl would shorten "/yt/../yt" to "/yt" before sending, and the test of that
  // path would ask for the video page instead.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // NOBODY sends HEAD and tells libcurl to expect no body. With HEAD as a custom method it would
  // wait for the bytes that Content-Length announces.
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    // Only the method word changes, so POST and PUT go out without a body.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // A server that never answers becomes a failed test after 60 seconds instead of a hang.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, keep_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);
  CURLcode code = curl_easy_perform(h);
  // A failed transfer is recorded but does not stop the test; if no response came, the caller gets
  // status 0.
  EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code) << " for " << method << " " << target;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(h);
  return reply;
}

// Collects the diagnostic lines while it lives.
class LoopbackDiagLines {
 public:
  // The sink keeps a pointer to this object, so the object has to outlive its use. The tests
  // declare it before the server, which is therefore destroyed first and may still write lines
  // while it stops.
  LoopbackDiagLines() {
    set_diag_sink([this](std::string_view line, bool) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Takes the callback away before the members it writes to are destroyed.
  ~LoopbackDiagLines() { set_diag_sink(nullptr); }
  // Returns a copy made under the lock, so the caller compares a fixed list even if another thread
  // adds a line meanwhile.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// googletest builds a new fixture for each test, so no port setting, history or server state
// carries over.
class Loopback : public ::testing::Test {
 protected:
  // Takes Json so that a plain number can be passed. ASSERT_TRUE leaves only this helper when it
  // fails; the calling test goes on.
  void set_port(const Json& port) {
    ASSERT_TRUE(write_clipper_setting(data.path(), "port", port).has_value());
  }
  // Both fields are read under one lock, so the flag and the port belong to the same moment.
  std::pair<bool, uint16_t> server_state() {
    std::lock_guard lock(clipper.server_mutex);
    return {clipper.server_running, clipper.server_port};
  }

  // Declared before the state because the state is built from its path; the reverse order of
  // destruction also keeps the folder until the state is gone.
  TempDir data;
  ClipperState clipper{data.path(), nullptr};
};

// Bodies are compared whole, so a change of the server's markup has to be repeated here and in
// player().
const std::string kPrefix = "<!doctype html><meta charset=\"utf-8\"><title>ORVIK Archive</title>";

// `tail` is the video id with its query, already escaped for HTML: parameters are joined with
// "&amp;", not with a bare "&".
std::string player(const std::string& tail) {
  return kPrefix +
         "<style>html,body{margin:0;height:100%;background:#000}iframe{border:0;width:100%;height:100%}</style>"
         "<iframe src=\"https://www.youtube-nocookie.com/embed/" +
         tail + "\" allow=\"autoplay; encrypted-media; picture-in-picture; fullscreen\" allowfullscreen></iframe>";
}

TEST_F(Loopback, ServesThePlayerPageForEveryQueryShape) {
  // Port 0 lets the system choose a free port, so the real number is known only from
  // server->port().
  set_port(0);
  LoopbackDiagLines diag;
  auto server = start_loopback_server(clipper);
  ASSERT_TRUE(server);
  const uint16_t port = server->port();
  EXPECT_GT(port, 0);
  EXPECT_EQ(server_state(), std::make_pair(true, port));
  // Exactly one line is expected, and it names the port really bound, not the 0 of the settings.
  EXPECT_EQ(diag.lines(),
            std::vector<std::string>{"[clipper] http://127.0.0.1:" + std::to_string(port) + "/yt — страница плеера YouTube"});

  // A missing or invalid id is still answered with status 200; only the page differs.
  const std::string none = kPrefix + "<p>no video id";
  struct Case {
    std::string query;
    std::string page;
  };
  // An id has exactly 11 characters, and a time has to fit 32 unsigned bits: 4294967295 is kept,
  // 4294967296 dropped. Zero or an unreadable time leaves out "start". Repeats differ: a later bad
  // t cancels an earlier good one, while a later bad v does not. The value runs from the first
  // "=", so "abcdefghijk=" has 12 characters and is refused.
  const std::vector<Case> cases = {
      {"?v=abcdefghijk&t=90", player("abcdefghijk?rel=0&amp;autoplay=1&amp;start=90")},
      {"?v=abcdefghijk&t=0", player("abcdefghijk?rel=0&amp;autoplay=1")},
      {"?v=abcdefghijk&t=abc", player("abcdefghijk?rel=0&amp;autoplay=1")},
      {"?v=abcdefghijk", player("abcdefghijk?rel=0&amp;autoplay=1")},
      {"?t=%2B5&v=A_-9zZ0aB1c", player("A_-9zZ0aB1c?rel=0&amp;autoplay=1")},  // no decoding of "+"
      {"?t=+5&v=A_-9zZ0aB1c", player("A_-9zZ0aB1c?rel=0&amp;autoplay=1&amp;start=5")},
      {"?t=++5&v=abcdefghijk", player("abcdefghijk?rel=0&amp;autoplay=1")},
      {"?t=4294967295&v=abcdefghijk", player("abcdefghijk?rel=0&amp;autoplay=1&amp;start=4294967295")},
      {"?t=4294967296&v=abcdefghijk", player("abcdefghijk?rel=0&amp;autoplay=1")},
      {"?t=-1&v=abcdefghijk", player("abcdefghijk?rel=0&amp;autoplay=1")},
      {"?t=90&t=x&v=abcdefghijk", player("abcdefghijk?rel=0&amp;autoplay=1")},  // the later t counts
      {"?t=90&t&v=abcdefghijk", player("abcdefghijk?rel=0&amp;autoplay=1")},
      {"?v=abcdefghijk&v=ZYXWVUTSRQP", player("ZYXWVUTSRQP?rel=0&amp;autoplay=1")},
      {"?v=abcdefghijk&v=short", player("abcdefghijk?rel=0&amp;autoplay=1")},  // an invalid v is ignored
      {"?v=abcdefghij", none},
      {"?v=abcdefghijkl", none},
      {"?v=abcdefghi%2D", none},
      {"?v=abc", none},
      {"?V=abcdefghijk", none},
      {"?v=abcdefghijk=", none},
      {"", none},
      {"?", none},
  };
  for (const Case& c : cases) {
    Reply reply = request(port, "/yt" + c.query);
    EXPECT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.body, c.page) << c.query;
    // operator[] yields an empty string for an absent header, so a missing one shows up as a
    // mismatch.
    EXPECT_EQ(reply.headers["content-type"], "text/html; charset=utf-8") << c.query;
    EXPECT_EQ(reply.headers["cache-control"], "no-store") << c.query;
    EXPECT_EQ(reply.headers["connection"], "close") << c.query;
  }
}

TEST_F(Loopback, EverythingButAGetOfTheVideoPathIsNotFound) {
  set_port(0);
  LoopbackDiagLines diag;
  auto server = start_loopback_server(clipper);
  ASSERT_TRUE(server);
  struct Case {
    std::string method;
    std::string target;
  };
  // The path has to match "/yt" exactly, including case, and the method has to be GET; even HEAD,
  // which many servers treat like GET, gets 404.
  for (const Case& c : std::vector<Case>{{"POST", "/yt"},
                                         {"HEAD", "/yt"},
                                         {"PUT", "/yt?v=abcdefghijk"},
                                         {"DELETE", "/yt"},
                                         {"OPTIONS", "/yt"},
                                         {"GET", "/yt/"},
                                         {"GET", "/"},
                                         {"GET", "/?v=abcdefghijk"},
                                         {"GET", "/YT"},
                                         {"GET", "/%79t?v=abcdefghijk"},  // the path is not decoded
                                         {"GET", "/yt/../yt"},
                                         {"GET", "/favicon.ico"}}) {
    Reply reply = request(server->port(), c.target, c.method);
    EXPECT_EQ(reply.status, 404) << c.method << " " << c.target;
    // An answer to HEAD carries no body, so the text is expected for the other methods only.
    EXPECT_EQ(reply.body, c.method == "HEAD" ? "" : "not found") << c.method << " " << c.target;
    EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=UTF-8") << c.method << " " << c.target;
    EXPECT_FALSE(reply.headers.contains("cache-control")) << c.method << " " << c.target;
  }
}

// Requests from many clients at once queue up and are each answered whole.
TEST_F(Loopback, ManyClientsAtOnceAreAllAnswered) {
  set_port(0);
  LoopbackDiagLines diag;
  auto server = start_loopback_server(clipper);
  ASSERT_TRUE(server);
  std::vector<std::thread> clients;
  std::mutex mutex;
  std::vector<std::string> wrong;
  // Eight threads with five requests apiece make 40 requests, with up to eight open at once.
  for (int c = 0; c < 8; ++c) {
    // `c` is copied because the loop changes it; the rest is captured by reference and outlives
    // the threads, which are joined below.
    clients.emplace_back([&, c] {
      for (int i = 0; i < 5; ++i) {
        // The format gives exactly the 11 characters an id needs: client 3, request 2 makes
        // "clip003_002". Distinct ids and times reveal an answer that went to the wrong client.
        const std::string id = fmt::format("clip{:03}_{:03}", c, i).substr(0, 11);
        // The time starts at 1 because 0 would leave "start" out of the page.
        Reply reply = request(server->port(), "/yt?v=" + id + "&t=" + std::to_string(i + 1));
        if (reply.status != 200 || reply.body != player(id + "?rel=0&amp;autoplay=1&amp;start=" + std::to_string(i + 1))) {
          std::lock_guard lock(mutex);
          wrong.push_back(id + ": " + std::to_string(reply.status) + " " + reply.body);
        }
      }
    });
  }
  // After the joins no thread touches `wrong`, so it is read without the lock.
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

TEST(LoopbackPorts, BasePortAndRange) {
  struct Case {
    const char* settings;
    uint16_t base;
  };
  // Only a JSON integer from 0 to 65535 is taken; anything else falls back to 8787. 8800.0 is
  // refused although its value is whole, and "8800" is not converted.
  for (const Case& c : std::vector<Case>{{R"({})", 8787},
                                         {R"({"port": 70000})", 8787},
                                         {R"({"port": -1})", 8787},
                                         {R"({"port": 8787.5})", 8787},
                                         {R"({"port": 8800.0})", 8787},
                                         {R"({"port": "8800"})", 8787},
                                         {R"({"port": null})", 8787},
                                         {R"({"port": 8800})", 8800},
                                         {R"({"port": 0})", 0},
                                         {R"({"port": 65535})", 65535}}) {
    EXPECT_EQ(clipper_base_port(parse_json_text(c.settings).value()), c.base) << c.settings;
  }
  // Base 0 gives the single entry 0, which leaves the choice to the system; a range of neighbours
  // would make no sense there.
  EXPECT_EQ(clipper_port_range(0), std::vector<uint16_t>{0});
  EXPECT_EQ(clipper_port_range(8787).size(), 12u);
  EXPECT_EQ(clipper_port_range(8787).front(), 8787);
  EXPECT_EQ(clipper_port_range(8787).back(), 8798);
  // The range stops before 65535, so 65530 gives five ports instead of twelve and 65535 gives
  // none.
  EXPECT_EQ(clipper_port_range(65530), (std::vector<uint16_t>{65530, 65531, 65532, 65533, 65534}));
  EXPECT_EQ(clipper_port_range(65535), std::vector<uint16_t>{});
}

TEST_F(Loopback, TakesTheFirstFreePortOfTheRange) {
  // The fourth port is held too until the second server needs it: left open, any program on the
  // machine could take it meanwhile.
  auto block = hold_block(4);
  // hold_block returns an empty block on failure, so this has to stop the test before block[0] is
  // read.
  ASSERT_EQ(block.size(), 4u);
  const uint16_t base = block[0]->port();
  // Now base, base + 1 and base + 3 are held, and base + 2 is the first port the server can bind.
  block.erase(block.begin() + 2);  // the third port is free again
  set_port(base);
  LoopbackDiagLines diag;
  auto server = start_loopback_server(clipper);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->port(), base + 2);
  EXPECT_EQ(server_state(), std::make_pair(true, static_cast<uint16_t>(base + 2)));
  EXPECT_EQ(request(base + 2, "/yt?v=abcdefghijk").status, 200);

  // A second server on the same range gets the next port, never the first one's.
  ClipperState other(data.path(), nullptr);
  // Releases base + 3, the last one left in the block. The second server then has to pass two
  // ports held by the test and one held by the first server.
  block.pop_back();
  auto second = start_loopback_server(other);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->port(), base + 3);
  EXPECT_EQ(request(base + 2, "/yt").status, 200);
  EXPECT_EQ(request(base + 3, "/yt").status, 200);
  // Ports passed over on the way to a free one leave no event in the history.
  EXPECT_TRUE(clipper_history(clipper).empty());
}

TEST_F(Loopback, NoFreePortLeavesTheServerOffWithAnEvent) {
  // Holds as many ports as the server tries, so no attempt can succeed.
  auto block = hold_block(kClipperPortCount);
  ASSERT_EQ(block.size(), static_cast<size_t>(kClipperPortCount));
  const uint16_t base = block[0]->port();
  set_port(base);
  LoopbackDiagLines diag;
  EXPECT_FALSE(start_loopback_server(clipper));
  EXPECT_EQ(server_state(), std::make_pair(false, uint16_t{0}));
  // The end of the printed range is exclusive: base 40000 gives "40000..40012", while the last
  // port tried is 40011.
  const std::string range = std::to_string(base) + ".." + std::to_string(base + 12);
  auto history = clipper_history(clipper);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].kind, "error");
  EXPECT_EQ(history[0].text, "no free port in " + range);
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"[clipper] свободного порта нет в " + range});
}

TEST_F(Loopback, AServerThatCannotStartIsNotReportedRunning) {
  set_port(0);
  LoopbackDiagLines diag;
  std::vector<std::string> asked;
  LoopbackOptions options;
  // Stands in for thread creation: it notes the name, never runs the body and reports a failure.
  options.start_thread = [&asked](const std::string& name, std::function<void()>) -> std::expected<std::thread, std::string> {
    asked.push_back(name);
    return std::unexpected(std::string("failed to spawn thread"));
  };
  EXPECT_FALSE(start_loopback_server(clipper, options));
  // One name only: the start gives up after the first refused thread and does not ask for another.
  EXPECT_EQ(asked, std::vector<std::string>{"clipper-server"});
  EXPECT_EQ(server_state(), std::make_pair(false, uint16_t{0}));
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"[clipper] сервер: failed to spawn thread"});
  // Unlike a range without a free port, this failure goes to the diagnostic lines only.
  EXPECT_TRUE(clipper_history(clipper).empty());
}

TEST_F(Loopback, ThePortOfAServerThatCannotStartIsFreeAgain) {
  auto block = hold_block(1);
  ASSERT_EQ(block.size(), 1u);
  const uint16_t base = block[0]->port();
  // The block served only to learn a free port number; it has to be released before the server can
  // bind it.
  block.clear();
  set_port(base);
  LoopbackDiagLines diag;
  LoopbackOptions failing;
  failing.start_thread = [](const std::string&, std::function<void()>) -> std::expected<std::thread, std::string> {
    return std::unexpected(std::string("failed to spawn thread"));
  };
  ASSERT_FALSE(start_loopback_server(clipper, failing));
  // Binding the same port works only if the failed start closed its listener.
  HeldPort again(base);
  EXPECT_TRUE(again.held());
}

TEST_F(Loopback, WithoutItsAnsweringThreadTheServerStillAnswers) {
  set_port(0);
  LoopbackDiagLines diag;
  LoopbackOptions options;
  options.start_thread = [](const std::string& name, std::function<void()> body) -> std::expected<std::thread, std::string> {
    // Refuses just the answering thread; the other threads really start and run their body.
    if (name == "clipper-http") return std::unexpected(std::string("failed to spawn thread"));
    return std::thread(std::move(body));
  };
  auto server = start_loopback_server(clipper, options);
  ASSERT_TRUE(server);
  // Two requests in a row show that the server goes on answering after the first one.
  EXPECT_EQ(request(server->port(), "/yt?v=abcdefghijk&t=7").body,
            player("abcdefghijk?rel=0&amp;autoplay=1&amp;start=7"));
  EXPECT_EQ(request(server->port(), "/").status, 404);
}

}  // namespace
}  // namespace orvik
