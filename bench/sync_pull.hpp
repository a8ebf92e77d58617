// The pieces of the sync_pull figure: a second device pulling a whole vault from the reference sync
// server on loopback, beside the bare copy of the same files folder to folder and a bare
// parallel GET of them from the same server. The server runs as
// its own process and is filled once, untimed, with every syncable file of the generated vault and
// with attachments of the rig's own; the caller times each step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvik {
class FakeApp;
namespace testing {
class ServerProcess;
}
}  // namespace orvik

namespace orvik {
struct SyncEngine;
}  // namespace orvik

namespace orvik::bench {

// A new bench device: an empty vault "<root>/device-<run>" opened with its data folder beside it,
// and its engine in server mode against `url` with `token`, the program's integration, events
// dropped (the engine's `vault` is the device's session).
std::expected<std::shared_ptr<SyncEngine>, std::string> bench_device_engine(const std::filesystem::path& root, int run,
                                                                           const std::string& url,
                                                                           const std::string& token, FakeApp& app);

class SyncPullRig {
 public:
  // Writes `attachments` attachments of 16 to 64 KiB under `root`, starts the reference server on a free
  // port and sends it those and every syncable file of `vault`.
  static std::expected<std::unique_ptr<SyncPullRig>, std::string> start(const std::filesystem::path& root,
                                                                       const std::filesystem::path& vault,
                                                                       size_t attachments);
  ~SyncPullRig();  // stops the server, removes the rig's folders

  size_t files() const { return files_.size(); }
  int64_t bytes() const { return bytes_; }

  struct Pulled {
    double pull_ms = 0;     // from the device's opening to its engine's end, the pull between
    double settled_ms = 0;  // after that, until the device's prune thread (the index's last merge) ended
  };
  // A new device with an empty vault pulls everything (the program's whole pull: downloads,
  // index, finish); waits for the work the pull left to the device's attachment queue, outside
  // the pull's time, so that the next figure starts on a quiet machine; checks that every file
  // arrived.
  std::expected<Pulled, std::string> pull(int run);
  // The same files copied into an empty folder.
  std::expected<void, std::string> bare_copy(int run);
  // The same files fetched from the server over loopback into an empty folder: plain GETs on
  // `kBareGetThreads` threads, each keeping its connection, each file written once, no fsync.
  std::expected<void, std::string> bare_get(int run);
  // Sends the same files down one loopback connection, with no request per file.
  std::expected<void, std::string> bare_stream();

 private:
  SyncPullRig() = default;
  std::filesystem::path root_;
  std::string base_url_;
  std::vector<std::pair<std::filesystem::path, std::string>> files_;  // (source file, vault path)
  int64_t bytes_ = 0;
  std::unique_ptr<testing::ServerProcess> server_;
  std::unique_ptr<FakeApp> app_;
};

}  // namespace orvik::bench
