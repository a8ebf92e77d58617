// The pieces of the sync_push figure: the first full push of a vault with attachments to the
// reference sync server on loopback, through the sync engine's own push, and a bare copy of the
// same files into another folder. The caller times each step and reads the peak memory; the server
// runs as its own process, so this process's memory is the client's alone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvik {
struct SyncEngine;
struct VaultSession;
namespace testing {
class ServerProcess;
}
}  // namespace orvik

namespace orvik::bench {

class SyncPushRig {
 public:
  // Adds `attachments` attachment files (4 to 64 KiB of varied bytes, named by their SHA-256) to
  // the session's vault, starts the reference server on a free port and makes an engine for it with a
  // fresh sync database under `work`.
  static std::expected<std::unique_ptr<SyncPushRig>, std::string> start(std::shared_ptr<VaultSession> session,
                                                                       const std::filesystem::path& work,
                                                                       size_t attachments);
  ~SyncPushRig();  // stops the server, removes the attachments, the copy and the sync database

  // The first full push; checks that every file went up.
  std::expected<void, std::string> push();
  // Copies every file the push sends into a folder of its own.
  std::expected<void, std::string> bare_copy();
  // Sends every file the push sends down one loopback connection, with no request per file.
  std::expected<void, std::string> bare_stream();
  // PUTs every file the push sends to a second reference server with curl, from as many threads
  // as the engine's transfer workers, each keeping its connection.
  std::expected<void, std::string> bare_put();

  uint64_t files() const { return files_; }
  int64_t bytes() const { return bytes_; }

 private:
  SyncPushRig() = default;
  std::filesystem::path work_, copy_, bare_root_;
  std::vector<std::filesystem::path> added_;
  std::vector<std::string> syncable_;  // vault-relative paths of the files a push sends
  uint64_t files_ = 0;
  int64_t bytes_ = 0;
  std::unique_ptr<testing::ServerProcess> server_, bare_server_;
  std::shared_ptr<SyncEngine> engine_;
};

}  // namespace orvik::bench
