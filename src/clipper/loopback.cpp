/*
 * Serves the video player page over HTTP on the loopback address, with one thread accepting
 * connections and one answering them. Start-up binds a port, starts the accepting thread and waits
 * on the shared Startup record until the library asks for its task queue or its loop ends; only
 * then is the port published in the clipper state. Each request passes through one handler that
 * leads to answer_loopback_request, a plain function of method and target. Destroying the server
 * stops the loop and joins the accepting thread before the state it uses goes away.
 */
#include "clipper/loopback.hpp"

#include <httplib.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "clipper/clipper_state.hpp"
#include "util/diag.hpp"

namespace orvik {
namespace {

constexpr std::string_view kLoopbackHost = "127.0.0.1";
// One worker answers everything, so a client that connects and stays silent holds up the others;
// this bounds the wait for its data.
constexpr time_t kReadTimeoutSeconds = 5;

// The id goes into the page's iframe address without escaping, so this alphabet is what keeps
// quotes and markup out of it.
bool is_video_id(std::string_view value) {
  if (value.size() != 11) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Digits only, one leading "+" allowed, within 32 bits.
std::optional<uint32_t> parse_start(std::string_view value) {
  // "+90" and "90" both give 90; "++90", "+" and an empty value give nothing, since the rest must
  // be digits.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Digits alone can still overflow: 4294967296 is one past the 32-bit limit and gives nothing
  // instead of a wrapped number.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

constexpr std::string_view kPageHead =
    "<!doctype html><meta charset=\"utf-8\"><title>ORVIK Archive</title>";

// Linux refuses a thread name longer than 15 bytes outright, so a longer one is cut instead of
// lost. A thread the system cannot create comes back as an error, not an exception.
std::expected<std::thread, std::string> start_named_thread(const std::string& name, std::function<void()> body) {
  try {
    return std::thread([name = name.substr(0, 15), body = std::move(body)] {
      (void)::pthread_setname_np(::pthread_self(), name.c_str());
      body();
    });
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
}

// The server's task queue: one thread, "clipper-http", takes the accepted connections in the
// order they came and answers them one after another. Should that thread not start, they are
// answered on the accepting thread itself, still one at a time.
class SerialQueue final : public httplib::TaskQueue {
 public:
  // A failed start leaves worker_ not joinable, which enqueue takes as the sign to run each job on
  // its caller's thread.
  explicit SerialQueue(const LoopbackThreadStarter& start_thread) {
    auto started = start_thread("clipper-http", [this] { run(); });
    if (started) worker_ = std::move(*started);
  }
  ~SerialQueue() override { shutdown(); }

  void enqueue(std::function<void()> job) override {
    if (!worker_.joinable()) {
      job();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

  // Answers what is queued, then ends the thread.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // The joinable test lets shutdown run twice, once from the library when its loop ends and once
    // more from the destructor.
    if (worker_.joinable()) worker_.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Woken with an empty queue means stopping; while jobs remain they are still taken, so
        // three jobs queued at shutdown are all run before the thread ends.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Run without the mutex, so the accepting thread can queue more connections meanwhile.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread worker_;  // last: started once the members above exist
};

// What the accepting thread tells the starter: the server serves, or its loop ended.
struct Startup {
  std::mutex mutex;
  std::condition_variable changed;
  bool serving = false;
  bool ended = false;
};

}  // namespace

// Owns the library server and its accepting thread. The thread refers to the server inside this
// object, so the destructor has to stop and join it before the members are destroyed. Startup is
// shared because the queue factory and the thread hold it too.
struct LoopbackServer::Impl {
  httplib::Server server;
  std::shared_ptr<Startup> startup = std::make_shared<Startup>();
  std::thread accept_thread;
  int listener = -1;  // the bound listening socket, as the socket options saw it
  uint16_t port = 0;

  ~Impl() {
    if (accept_thread.joinable()) {
      server.stop();
      accept_thread.join();
    } else if (listener >= 0) {
      // Bound but never served: the library closes a listener only when its loop stops.
      ::close(listener);
    }
  }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackServer::~LoopbackServer() = default;
uint16_t LoopbackServer::port() const { return impl_->port; }

// 8080 is taken as it is and 0 stays 0, while 70000, -1, "8080" as text and 8080.0 all fall back
// to the default. Unsigned values are compared as unsigned, so a huge one cannot turn negative,
// and the narrowing cast comes only after the range check.
uint16_t clipper_base_port(const Json& settings) {
  const Json* port = json_member(settings, "port");
  if (!port || !(port->is_number_integer() || port->is_number_unsigned())) return kDefaultClipperPort;
  if (port->is_number_unsigned()) {
    uint64_t n = port->get<uint64_t>();
    return n <= 65535 ? static_cast<uint16_t>(n) : kDefaultClipperPort;
  }
  int64_t n = port->get<int64_t>();
  return n >= 0 && n <= 65535 ? static_cast<uint16_t>(n) : kDefaultClipperPort;
}

// Base 8787 gives 8787 to 8798; base 65530 gives only 65530 to 65534. The sum is 32 bits wide, so
// it cannot wrap past the top port.
std::vector<uint16_t> clipper_port_range(uint16_t base) {
  if (base == 0) return {0};
  const uint32_t end = std::min<uint32_t>(uint32_t{base} + kClipperPortCount, 65535);
  std::vector<uint16_t> ports;
  for (uint32_t port = base; port < end; ++port) ports.push_back(static_cast<uint16_t>(port));
  return ports;
}

// Walks the pieces left to right, each overwriting what came before. With a valid id in "v", then
// "t=90", then "v=x", the id stays and the start is 90; a further "t=x" would put the start back
// to 0. An empty query is one piece with an empty key, which matches nothing.
VideoQuery parse_video_query(std::string_view query) {
  VideoQuery out;
  size_t from = 0;
  for (;;) {
    size_t amp = query.find('&', from);
    std::string_view piece = query.substr(from, amp == std::string_view::npos ? std::string_view::npos : amp - from);
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (key == "t") {
      out.start = parse_start(value).value_or(0);
    } else if (key == "v" && is_video_id(value)) {
      out.id = std::string(value);
    }
    if (amp == std::string_view::npos) break;
    from = amp + 1;
  }
  return out;
}

std::string video_page_html(const VideoQuery& query) {
  std::string page(kPageHead);
  if (!query.id) {
    page += "<p>no video id";
    return page;
  }
  page +=
      "<style>html,body{margin:0;height:100%;background:#000}iframe{border:0;width:100%;height:100%}</style>";
  // The ampersands are written as entities because the address stands inside an HTML attribute.
  page += fmt::format("<iframe src=\"{}/embed/{}?rel=0&amp;autoplay=1", kVideoEmbedOrigin, *query.id);
  if (query.start != 0) page += fmt::format("&amp;start={}", query.start);
  page += "\" allow=\"autoplay; encrypted-media; picture-in-picture; fullscreen\" allowfullscreen></iframe>";
  return page;
}

// The path must match exactly and is not percent-decoded: "/yt?t=5" gets the page, while "/yt/"
// and a HEAD request get 404.
LoopbackAnswer answer_loopback_request(std::string_view method, std::string_view target) {
  const size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (path.empty()) path = "/";
  if (method == "GET" && path == "/yt") {
    const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    return {200, "text/html; charset=utf-8", video_page_html(parse_video_query(query)), true};
  }
  return {404, "text/plain; charset=UTF-8", "not found", false};
}

std::unique_ptr<LoopbackServer> start_loopback_server(ClipperState& clipper, LoopbackOptions options) {
  LoopbackThreadStarter start_thread = options.start_thread ? options.start_thread : start_named_thread;
  const uint16_t base = clipper_base_port(read_clipper_settings(clipper.data_dir));

  auto impl = std::make_unique<LoopbackServer::Impl>();
  httplib::Server& server = impl->server;
  // Points into the heap object, so it stays valid when the owning pointer is moved into the
  // returned server.
  int* listener = &impl->listener;
  server.set_socket_options([listener](socket_t sock) {
    int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    *listener = sock;
  });
  // With one worker, a connection kept open for further requests would block those behind it.
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  // Every method and path comes here, before the library's own routing.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    LoopbackAnswer answer = answer_loopback_request(req.method, req.target);
    res.status = answer.status;
    if (answer.no_store) res.set_header("Cache-Control", "no-store");
    res.set_content(answer.body, answer.content_type.c_str());
    return httplib::Server::HandlerResponse::Handled;
  });
  std::shared_ptr<Startup> startup = impl->startup;
  // The library calls this on the accepting thread as its loop begins and takes ownership of the
  // queue, which makes it the signal that serving has started.
  server.new_task_queue = [start_thread, startup]() -> httplib::TaskQueue* {
    auto* queue = new SerialQueue(start_thread);
    {
      std::lock_guard lock(startup->mutex);
      startup->serving = true;
    }
    startup->changed.notify_all();
    return queue;
  };

  int bound = -1;
  for (uint16_t port : clipper_port_range(base)) {
    if (port == 0) {
      bound = server.bind_to_any_port(std::string(kLoopbackHost));
    } else if (server.bind_to_port(std::string(kLoopbackHost), port)) {
      bound = port;
    }
    if (bound > 0) break;
    impl->listener = -1;  // a failed bind closed its socket
  }
  if (bound <= 0) {
    // The reported upper end is not itself tried: for base 8787 the message says 8787..8799, while
    // the last port tried is 8798.
    const int end = int{base} + kClipperPortCount;
    diag_line(fmt::format("[clipper] свободного порта нет в {}..{}", base, end));
    push_capture_history(clipper, "error", fmt::format("no free port in {}..{}", base, end));
    return nullptr;
  }
  impl->port = static_cast<uint16_t>(bound);

  auto accepting = start_thread("clipper-server", [&server, startup] {
    (void)server.listen_after_bind();
    {
      std::lock_guard lock(startup->mutex);
      startup->ended = true;
    }
    startup->changed.notify_all();
  });
  // Returning here destroys impl with no thread to join, so its destructor closes the bound
  // listener itself.
  if (!accepting) {
    diag_line(fmt::format("[clipper] сервер: {}", accepting.error()));
    return nullptr;
  }
  // Stored before the wait, so the early return below still joins the thread through the
  // destructor.
  impl->accept_thread = std::move(*accepting);
  {
    std::unique_lock lock(startup->mutex);
    // Waiting for serving alone would hang if the loop failed before it asked for a queue.
    startup->changed.wait(lock, [&] { return startup->serving || startup->ended; });
    if (!startup->serving) {
      lock.unlock();
      diag_line("[clipper] сервер: the server stopped before it served");
      return nullptr;
    }
  }

  {
    // Both fields change under one lock, so a reader that takes it never sees running with port 0.
    std::lock_guard lock(clipper.server_mutex);
    clipper.server_running = true;
    clipper.server_port = impl->port;
  }
  diag_line(fmt::format("[clipper] http://127.0.0.1:{}/yt — страница плеера YouTube", impl->port));
  return std::make_unique<LoopbackServer>(std::move(impl));
}

}  // namespace orvik
