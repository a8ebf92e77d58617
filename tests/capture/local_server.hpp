// A web server on 127.0.0.1 for the download tests: routes given by the test, a count of requests
// per path, started before the test's first request and stopped with the object.
#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace orvik::testing {

class LocalServer {
 public:
  LocalServer() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      ++requests_[req.path];
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~LocalServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  httplib::Server& routes() { return server_; }

  // Starts serving; the routes are set before.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the loop runs, so the loop must have begun before any test ends.
    while (!server_.is_running()) std::this_thread::yield();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requests_[path];
  }
  int all_requests() {
    std::lock_guard lock(mutex_);
    int sum = 0;
    for (const auto& [path, count] : requests_) sum += count;
    return sum;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, int> requests_;
};

}  // namespace orvik::testing
