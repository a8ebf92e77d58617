/*
 * Moves one generated file to a server process and back through the client, and the same bytes
 * through a bare socket for comparison. start() makes the file and the server. download() fetches
 * what upload() stored, and bare_down() sends what bare_up() left in held_, so each pair has to
 * run in that order. Both downward steps overwrite the same target file.
 */
#include "sync_transfer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "support/server_process.hpp"
#include "sync/client.hpp"
#include "util/digest.hpp"
#include "util/hex.hpp"

namespace orvik::bench {
namespace {

// A multiple of 8, so that write_source() can fill a piece with whole 64-bit words; 16 pieces make
// one MiB.
constexpr size_t kChunk = 64 * 1024;

// Writes `mib` MiB of varied bytes in 64 KiB pieces; their SHA-256.
std::expected<std::string, std::string> write_source(const std::filesystem::path& path, size_t mib) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::unexpected("cannot create " + path.string());
  Sha256Stream digest;
  std::string chunk(kChunk, '\0');
  // The seed is fixed, so every run writes the same bytes, and non-zero, because the shifts and
  // XORs below would keep a zero state at zero.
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

}  // namespace

std::expected<std::unique_ptr<SyncTransferRig>, std::string> SyncTransferRig::start(const std::filesystem::path& root,
                                                                                   size_t mib) {
  // The constructor is private, which rules out std::make_unique. From here an early return
  // destroys the rig, and its destructor removes a source file already written.
  std::unique_ptr<SyncTransferRig> rig(new SyncTransferRig);
  rig->source_ = root / "transfer-source.bin";
  rig->target_ = root / "transfer-target.bin";
  auto sha = write_source(rig->source_, mib);
  if (!sha) return std::unexpected(sha.error());
  rig->sha_ = *sha;
  rig->server_path_ = "blobs/" + sha->substr(0, 2) + "/" + *sha;
  // The body limit stays 16 MiB above the file size: 100 MiB gives 116 << 20, or 121634816 bytes.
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
  // Set only after a confirmed store, so that a retry after a failed first upload still passes no
  // hash.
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
  // Has to come before the size check below, since bytes still in the stdio buffer would not count
  // in file_size().
  std::fclose(out);
  if (!got) return std::unexpected("download: " + sync_error_text(got.error()));
  if (!*got) return std::unexpected("download: not on the server");
  if (std::filesystem::file_size(target_) != std::filesystem::file_size(source_))
    return std::unexpected("download: the file came back with another size");
  return {};
}

std::expected<void, std::string> SyncTransferRig::bare_up() {
  // Without this a second run would append to the first one's bytes and bare_down() would send
  // both.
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
        // Steps of kChunk with a shorter last one: 150000 held bytes go as 65536, 65536 and 18928.
        // An empty held_ sends nothing.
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
