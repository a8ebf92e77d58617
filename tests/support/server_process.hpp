// The reference sync server as its own process (`orvik-sync-server`): started on a free
// 127.0.0.1 port, the port it prints read back, stopped with SIGTERM. Used by flows and
// benchmarks that want the server's work out of their own process.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik::testing {

class LineProcess;

class ServerProcess {
 public:
  ~ServerProcess();  // stops
  // Starts `orvik-sync-server --port 0` with `args`, its standard error to <log_dir>/sync-server.log.
  static std::expected<std::unique_ptr<ServerProcess>, std::string> start(const std::filesystem::path& log_dir,
                                                                         const std::vector<std::string>& args);
  int port() const { return port_; }
  std::string base_url() const;
  // SIGTERM and wait; the exit status.
  std::optional<int> stop();

 private:
  ServerProcess() = default;
  std::unique_ptr<LineProcess> process_;
  int port_ = 0;
};

}  // namespace orvik::testing
