#include "sync_transfer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "support/server_process.hpp"
#include "sync/client.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"

namespace orvik::bench {
namespace {

constexpr size_t kChunk = 64 * 1024;

// Writes `mib` MiB of varied bytes in 64 KiB pieces; their SHA-256.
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
  return to_hex(digest.finish());
}

bool write_all(int fd, const char* data, size_t size) {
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

}  // namespace

std::expected<std::unique_ptr<SyncTransferRig>, std::string> SyncTransferRig::start(const std::filesystem::path& root,
                                                                                   size_t mib) {
  std::unique_ptr<SyncTransferRig> rig(new SyncTransferRig);
  rig->source_ = root / "transfer-source.bin";
  rig->target_ = root / "transfer-target.bin";
  auto sha = write_source(rig->source_, mib);
  if (!sha) return std::unexpected(sha.error());
  rig->sha_ = *sha;
  rig->server_path_ = "blobs/" + sha->substr(0, 2) + "/" + *sha;
  auto server = testing::ServerProcess::start(root, {"--token", "bench", "--max-body", std::to_string((mib + 16) << 20)});
  if (!server) return std::unexpected(server.error());
  rig->server_ = std::move(*server);
  rig->client_ = std::make_unique<SyncClient>(rig->server_->base_url(), "bench");
  return rig;
}

SyncTransferRig::~SyncTransferRig() {
  client_.reset();
  server_.reset();
  std::error_code ec;
  std::filesystem::remove(source_, ec);
  std::filesystem::remove(target_, ec);
}

std::expected<void, std::string> SyncTransferRig::upload() {
  // After the first run the stored copy is replaced, so the server takes the whole body each time.
  auto put = client_->put_file_from_disk(source_, server_path_, stored_ ? std::optional(sha_) : std::nullopt);
  if (!put) return std::unexpected("upload: " + sync_error_text(put.error()));
  if (put->kind != PutOutcome::Kind::Stored) return std::unexpected("upload: not stored: " + put->text);
  stored_ = true;
  return {};
}

std::expected<void, std::string> SyncTransferRig::download() {
  FILE* out = std::fopen(target_.c_str(), "wb");
  if (!out) return std::unexpected("cannot create " + target_.string());
  auto got = client_->server_get_file_streamed(server_path_, [&](std::string_view chunk) -> std::expected<void, std::string> {
    if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) return std::unexpected("writing");
    return {};
  });
  std::fclose(out);
  if (!got) return std::unexpected("download: " + sync_error_text(got.error()));
  if (!*got) return std::unexpected("download: not on the server");
  if (std::filesystem::file_size(target_) != std::filesystem::file_size(source_))
    return std::unexpected("download: the file came back with another size");
  return {};
}

std::expected<void, std::string> SyncTransferRig::bare_up() {
  held_.clear();
  return over_loopback(
      [&](int c) {
        std::vector<char> buf(kChunk);
        for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) held_.append(buf.data(), static_cast<size_t>(n));
      },
      [&](int sock) {
        FILE* in = std::fopen(source_.c_str(), "rb");
        if (!in) return;
        std::vector<char> buf(kChunk);
        for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), in)) > 0;)
          if (!write_all(sock, buf.data(), n)) break;
        std::fclose(in);
      });
}

std::expected<void, std::string> SyncTransferRig::bare_down() {
  return over_loopback(
      [&](int c) {
        for (size_t off = 0; off < held_.size(); off += kChunk)
          if (!write_all(c, held_.data() + off, std::min(kChunk, held_.size() - off))) break;
      },
      [&](int sock) {
        FILE* out = std::fopen(target_.c_str(), "wb");
        if (!out) return;
        std::vector<char> buf(kChunk);
        for (ssize_t n; (n = ::read(sock, buf.data(), buf.size())) > 0;)
          std::fwrite(buf.data(), 1, static_cast<size_t>(n), out);
        std::fclose(out);
      });
}

}  // namespace orvik::bench
