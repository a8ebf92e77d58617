// Listeners of a test's own on 127.0.0.1 that hold ports, so that a server under test finds them
// taken.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace orvik::testing {

// A listener of the test's own on 127.0.0.1, holding its port until destroyed.
class HeldPort {
 public:
  explicit HeldPort(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  bool held() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// `count` consecutive free ports, all held by the test: a block whose first port the system chose.
inline std::vector<std::unique_ptr<HeldPort>> hold_block(int count) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint16_t first = 0;
    {
      HeldPort probe(0);
      if (!probe.held()) continue;
      first = probe.port();
    }
    if (first + count > 65535) continue;
    std::vector<std::unique_ptr<HeldPort>> block;
    for (int i = 0; i < count; ++i) {
      auto held = std::make_unique<HeldPort>(static_cast<uint16_t>(first + i));
      if (!held->held()) break;
      block.push_back(std::move(held));
    }
    if (static_cast<int>(block.size()) == count) return block;
  }
  ADD_FAILURE() << "no block of " << count << " free ports";
  return {};
}

}  // namespace orvik::testing
