// The sync_transfer figure: one large file up and down through the reference sync server on
// loopback with the protocol client, beside a bare TCP transfer of the same bytes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace orvik::bench {

struct SyncTransferFigures {
  double up_ms = 0, down_ms = 0;            // the client through the server
  double bare_up_ms = 0, bare_down_ms = 0;  // the same bytes over a bare loopback socket
  double peak_mib = -1, before_mib = -1;    // this process's resident set during the client's runs
};

// Runs `runs` times with a file of `mib` MiB written under `root`; medians of each figure. The
// server runs as its own process (`server_exe`), so the peak is the client's alone.
std::expected<SyncTransferFigures, std::string> measure_sync_transfer(const std::filesystem::path& root,
                                                                      const std::string& server_exe, size_t mib,
                                                                      int runs);

}  // namespace orvik::bench
