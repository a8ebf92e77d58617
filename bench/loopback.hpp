// Bare transfers over 127.0.0.1 for the sync figures' baselines: one TCP connection with no
// protocol on it, and many files sent down one such stream.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace orvik::bench {

inline bool write_all(int fd, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t w = ::write(fd, data + done, size - done);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Listens on 127.0.0.1, runs `serve` on the accepted connection in a thread and `drive` on a
// connected socket here.
template <typename Serve, typename Drive>
std::expected<void, std::string> over_loopback(Serve serve, Drive drive) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener >= 0) ::close(listener);
    return std::unexpected("bare transfer: cannot listen on 127.0.0.1");
  }
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c >= 0) serve(c);
    if (c >= 0) ::close(c);
  });
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  bool connected = sock >= 0 && ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (connected) drive(sock);
  if (sock >= 0) ::close(sock);
  if (!connected) ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
  if (!connected) return std::unexpected("bare transfer: cannot connect");
  return {};
}

// Reads every file in turn and sends it down one loopback connection whose other end counts the
// bytes: the floor of moving these files to another process, with no request per file.
inline std::expected<void, std::string> stream_files_over_loopback(const std::vector<std::filesystem::path>& files,
                                                                   int64_t expected_bytes) {
  constexpr size_t kChunk = 64 * 1024;
  int64_t received = 0;
  std::string failed;
  auto done = over_loopback(
      [&](int c) {
        std::vector<char> buf(kChunk);
        for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) received += n;
      },
      [&](int sock) {
        std::vector<char> buf(kChunk);
        for (const auto& file : files) {
          FILE* in = std::fopen(file.c_str(), "rb");
          if (!in) {
            failed = "cannot read " + file.string();
            return;
          }
          for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;)
            if (!write_all(sock, buf.data(), n)) break;
          std::fclose(in);
        }
        ::shutdown(sock, SHUT_WR);
      });
  if (!done) return done;
  if (!failed.empty()) return std::unexpected("bare stream: " + failed);
  if (received != expected_bytes)
    return std::unexpected("bare stream: " + std::to_string(received) + " of " + std::to_string(expected_bytes) +
                           " bytes arrived");
  return {};
}

}  // namespace orvik::bench
