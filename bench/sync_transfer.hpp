// The pieces of the sync_transfer figure: one large file up and down through the reference sync
// server on loopback with the protocol client, and the same bytes over a bare loopback socket.
// The caller times each step; the server runs as its own process, so this process's memory is the
// client's alone.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace orvik {
class SyncClient;
namespace testing {
class ServerProcess;
}
}  // namespace orvik

namespace orvik::bench {

class SyncTransferRig {
 public:
  // Writes a file of `mib` MiB under `root` and starts the reference server on a free port.
  static std::expected<std::unique_ptr<SyncTransferRig>, std::string> start(const std::filesystem::path& root,
                                                                           size_t mib);
  ~SyncTransferRig();  // stops the server, removes the files

  // The file to the server with the client, streamed from disk (replacing the earlier copy).
  std::expected<void, std::string> upload();
  // The file from the server with the client, streamed to disk; checks its size.
  std::expected<void, std::string> download();
  // The same bytes over a bare loopback TCP connection: file to memory, then memory to file.
  std::expected<void, std::string> bare_up();
  std::expected<void, std::string> bare_down();

 private:
  SyncTransferRig() = default;
  std::filesystem::path source_, target_;
  std::string sha_, server_path_;
  bool stored_ = false;
  std::string held_;  // the bare transfer's bytes in memory
  std::unique_ptr<testing::ServerProcess> server_;
  std::unique_ptr<SyncClient> client_;
};

}  // namespace orvik::bench
