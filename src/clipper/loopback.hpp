// The clipper's small HTTP server on 127.0.0.1 and the one page it serves: the video player page
// `/yt`, which the editor's inline video cards load instead of the video service's own embed
// address while the server runs.
//
// The server tries the ports base, base + 1, … base + 11 on 127.0.0.1 and keeps the first it can
// bind; base is the `port` setting of clipper.json (8787 when that is not an integer from 0 to
// 65535; 0 lets the system choose one port). Only SO_REUSEADDR is set on the listener: with
// SO_REUSEPORT a second program could bind the same port and take half of the connections. Each
// connection carries one request (`Connection: close`, 5 s to read it); the thread "clipper-http"
// answers them one at a time, in the order they arrived. The server counts as running, with its
// port in the clipper state, only once it serves; until then, and for good when it cannot start,
// the state says not running and port 0, so the editor keeps the service's own address instead of a
// dead one.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/json.hpp"

namespace orvik {

struct ClipperState;

inline constexpr uint16_t kDefaultClipperPort = 8787;
inline constexpr int kClipperPortCount = 12;
// The video service's privacy-enhanced embed host; the pages' `frame-src` lists it.
inline constexpr std::string_view kVideoEmbedOrigin = "https://www.youtube-nocookie.com";

// The first port tried: `port` of the settings when an integer from 0 to 65535, else 8787.
uint16_t clipper_base_port(const Json& settings);

// The ports tried for `base`, in order: base up to min(base + 12, 65535), not included; for base 0
// the one port 0 (the system's choice).
std::vector<uint16_t> clipper_port_range(uint16_t base);

// What the query of `/yt` asks for: the video id (11 of A-Z a-z 0-9 - _) and the start second.
struct VideoQuery {
  std::optional<std::string> id;
  uint32_t start = 0;
};

// The query text after the first "?", split at "&", each piece at its first "=" (a piece without
// one is a key with an empty value), nothing percent-decoded. `t`: an unsigned 32-bit decimal with
// at most one leading "+" sets the start, anything else sets it to 0; `v`: a valid id sets it,
// anything else is ignored; later pieces win.
VideoQuery parse_video_query(std::string_view query);

// The player page for the query, or the page without a video id.
std::string video_page_html(const VideoQuery& query);

struct LoopbackAnswer {
  int status = 404;
  std::string content_type;
  std::string body;
  bool no_store = false;
};

// The answer to one request: GET of the path "/yt" (the raw target up to its first "?", "/" when
// that is empty) gets the page; every other method or path "not found".
LoopbackAnswer answer_loopback_request(std::string_view method, std::string_view target);

// How the server's threads are started: a thread running `body` under `name`, or the error. The
// default starts a named std::thread; tests put in one that fails.
using LoopbackThreadStarter =
    std::function<std::expected<std::thread, std::string>(const std::string& name, std::function<void()> body)>;

struct LoopbackOptions {
  LoopbackThreadStarter start_thread;
};

// A running server. Destroying it stops the server and waits for its threads; the program keeps
// its one for the life of the process.
class LoopbackServer {
 public:
  struct Impl;
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The start-up step: reads the base port from clipper.json, binds the first of the twelve ports
// from it that is free, starts serving and only then records `running` and the port in the clipper
// state and writes the page's address to standard error. No free port: "[clipper] свободного порта
// нет в <base>..<base + 12>" on standard error and the event "no free port in <base>..<base + 12>";
// a server that cannot start: "[clipper] сервер: <error>". Answers the running server, or nullptr.
std::unique_ptr<LoopbackServer> start_loopback_server(ClipperState& clipper, LoopbackOptions options = {});

}  // namespace orvik
