#include "sync_transfer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/line_process.hpp"
#include "sync/client.hpp"
#include "util/digest.hpp"

namespace orvik::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 64 * 1024;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.starts_with(prefix)) return std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Writes `mib` MiB of varied bytes in 64 KiB pieces, hashing as it goes.
std::expected<std::string, std::string> write_source(const std::filesystem::path& path, size_t mib) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected("cannot create " + path.string());
  Sha256Stream digest;
  std::string chunk(kChunk, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < mib * 16; ++i) {
    for (size_t j = 0; j < chunk.size(); j += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(chunk.data() + j, &x, 8);
    }
    digest.update(chunk);
    if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) {
      std::fclose(f);
      return std::unexpected("writing " + path.string());
    }
  }
  std::fclose(f);
  auto d = digest.finish();
  std::string hex;
  for (auto b : d) hex += fmt::format("{:02x}", b);
  return hex;
}

// The bare transfer: the file's bytes over a loopback TCP connection into memory, then back out
// of memory into a file, 64 KiB at a time.
std::expected<std::pair<double, double>, std::string> bare_transfer(const std::filesystem::path& source,
                                                                    const std::filesystem::path& target) {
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
  auto pump = [](int from, int to) {
    std::vector<char> buf(kChunk);
    for (;;) {
      ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0) return;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
        if (w <= 0) return;
        done += w;
      }
    }
  };
  std::string held;
  // Up: file -> socket -> memory.
  auto start = Clock::now();
  std::thread receiver([&] {
    int c = ::accept(listener, nullptr, nullptr);
    std::vector<char> buf(kChunk);
    for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) held.append(buf.data(), static_cast<size_t>(n));
    ::close(c);
  });
  int out = ::socket(AF_INET, SOCK_STREAM, 0);
  FILE* in = std::fopen(source.c_str(), "rb");
  if (out >= 0 && in && ::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) pump(fileno(in), out);
  if (in) std::fclose(in);
  if (out >= 0) ::close(out);
  receiver.join();
  const double up = ms_since(start);
  // Down: memory -> socket -> file.
  start = Clock::now();
  std::thread sender([&] {
    int c = ::accept(listener, nullptr, nullptr);
    for (size_t off = 0; off < held.size();) {
      ssize_t w = ::write(c, held.data() + off, std::min(kChunk, held.size() - off));
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::close(c);
  });
  int down_sock = ::socket(AF_INET, SOCK_STREAM, 0);
  FILE* target_file = std::fopen(target.c_str(), "wb");
  if (down_sock >= 0 && target_file && ::connect(down_sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
    pump(down_sock, fileno(target_file));
  if (target_file) std::fclose(target_file);
  if (down_sock >= 0) ::close(down_sock);
  sender.join();
  const double down = ms_since(start);
  ::close(listener);
  return std::make_pair(up, down);
}

}  // namespace

std::expected<SyncTransferFigures, std::string> measure_sync_transfer(const std::filesystem::path& root,
                                                                      const std::string& server_exe, size_t mib,
                                                                      int runs) {
  const auto source = root / "transfer-source.bin";
  const auto target = root / "transfer-target.bin";
  auto sha = write_source(source, mib);
  if (!sha) return std::unexpected(sha.error());
  const std::string server_path = "blobs/" + sha->substr(0, 2) + "/" + *sha;

  auto server = testing::LineProcess::start(
      {server_exe, "--port", "0", "--token", "bench", "--max-body", std::to_string((mib + 16) << 20)}, {},
      root / "sync-server.log");
  if (!server) return std::unexpected(server.error());
  auto port_line = (*server)->read_line(std::chrono::seconds(10));
  if (!port_line) return std::unexpected("orvik-sync-server printed no port");
  auto stop_server = [&] {
    (*server)->signal(SIGTERM);
    (*server)->wait(std::chrono::seconds(10));
  };

  SyncTransferFigures figures;
  std::vector<double> ups, downs, bare_ups, bare_downs;
  {
    SyncClient client("http://127.0.0.1:" + *port_line, "bench");
    const bool peak_reset = reset_peak();
    figures.before_mib = static_cast<double>(status_kib("VmRSS")) / 1024.0;
    for (int run = 0; run < runs; ++run) {
      // Each run replaces the stored file, so the server takes the whole body every time.
      std::optional<std::string> base;
      if (run > 0) base = *sha;
      auto start = Clock::now();
      auto put = client.put_file_from_disk(source, server_path, base);
      ups.push_back(ms_since(start));
      if (!put || put->kind != PutOutcome::Kind::Stored) {
        stop_server();
        return std::unexpected("upload: " + (put ? put->text : sync_error_text(put.error())));
      }
      FILE* out = std::fopen(target.c_str(), "wb");
      if (!out) {
        stop_server();
        return std::unexpected("cannot create " + target.string());
      }
      start = Clock::now();
      auto got = client.server_get_file_streamed(server_path, [&](std::string_view chunk) -> std::expected<void, std::string> {
        if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) return std::unexpected("writing");
        return {};
      });
      std::fclose(out);
      downs.push_back(ms_since(start));
      if (!got || !*got) {
        stop_server();
        return std::unexpected("download: " + (got ? std::string("not found") : sync_error_text(got.error())));
      }
    }
    int64_t peak = peak_reset ? status_kib("VmHWM") : -1;
    if (peak < 0) {
      rusage usage{};
      ::getrusage(RUSAGE_SELF, &usage);
      peak = usage.ru_maxrss;
    }
    figures.peak_mib = static_cast<double>(peak) / 1024.0;
  }
  stop_server();
  if (std::filesystem::file_size(target) != std::filesystem::file_size(source))
    return std::unexpected("download: the file came back with another size");

  for (int run = 0; run < runs; ++run) {
    auto bare = bare_transfer(source, target);
    if (!bare) return std::unexpected(bare.error());
    bare_ups.push_back(bare->first);
    bare_downs.push_back(bare->second);
  }
  std::error_code ec;
  std::filesystem::remove(source, ec);
  std::filesystem::remove(target, ec);
  figures.up_ms = median(ups);
  figures.down_ms = median(downs);
  figures.bare_up_ms = median(bare_ups);
  figures.bare_down_ms = median(bare_downs);
  return figures;
}

}  // namespace orvik::bench
