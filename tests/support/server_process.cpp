/*
 * Runs the sync server as a child process: the port is taken from the first line it prints, and
 * the base URL is built from that. Stopping drops the process handle, so a later stop, such as the
 * destructor's, finds nothing to do and returns no status.
 */
#include "support/server_process.hpp"

#include <signal.h>

#include "support/line_process.hpp"
#include "support/test_paths.hpp"

namespace orvik::testing {

using namespace std::chrono_literals;

ServerProcess::~ServerProcess() { stop(); }

std::expected<std::unique_ptr<ServerProcess>, std::string> ServerProcess::start(const std::filesystem::path& log_dir,
                                                                               const std::vector<std::string>& args) {
  std::vector<std::string> argv{ORVIK_SYNC_SERVER_EXE, "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto process = LineProcess::start(argv, {}, log_dir / "sync-server.log");
  if (!process) return std::unexpected(process.error());
  // The object owns the child before the port is known, so each early return below destroys it and
  // thereby stops the child.
  std::unique_ptr<ServerProcess> server(new ServerProcess);
  server->process_ = std::move(*process);
  auto line = server->process_->read_line(60s);
  if (!line) return std::unexpected("orvik-sync-server printed no port");
  try {
    server->port_ = std::stoi(*line);
  } catch (...) {
    return std::unexpected("orvik-sync-server printed " + *line);
  }
  return server;
}

std::string ServerProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::optional<int> ServerProcess::stop() {
  if (!process_) return std::nullopt;
  process_->signal(SIGTERM);
  auto status = process_->wait(10s);
  process_.reset();
  return status;
}

}  // namespace orvik::testing
