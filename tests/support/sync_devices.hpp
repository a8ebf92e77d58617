// Two devices and a sync server for sync flows.
//
// The server runs in-process (`SyncServer`, with its faults and inspection at hand) or as the
// `orvik-sync-server` executable. Each device is an `orvik-cmd` child with its own HOME and XDG
// folders, driven line by line: `command` sends one command and reads lines until its answer,
// keeping the events printed meanwhile; `wait_for` pumps those lines until a condition holds or a
// deadline passes. Every wait is bounded. Dropping the harness ends the devices and stops the
// server.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/line_process.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "tools/sync_server.hpp"
#include "util/json.hpp"

namespace orvik::testing {

using namespace std::chrono_literals;

class Device {
 public:
  // HOME is `home`; the data and cache folders are inside it.
  Device(std::string name, std::filesystem::path home);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::expected<void, std::string> start();
  const std::string& name() const { return name_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / "data" / "biz.orvik.archive"; }
  // The folder this device keeps its vault in (by convention; `open_vault` opens it).
  std::filesystem::path vault_dir() const { return home_ / "vault"; }

  // Sends {"cmd": name, "args": args} and answers its {"ok": ...} or {"err": ...} line; an
  // error text when the device printed no answer within the limit or ended.
  std::expected<Json, std::string> command(const std::string& name, const Json& args = Json::object(),
                                           std::chrono::milliseconds within = 30s);
  // Sends any runner line ({"secret": ...}, {"wait": ...}) and answers its answer line, as command.
  std::expected<Json, std::string> send(const Json& line, std::chrono::milliseconds within = 30s);
  // Sets the device up for sync with `url` through sync_config_set (mode "server", the token, the
  // device's name as its label, its vault folder); the token lands in the device's secret store.
  // The token is kept, and a later start() of the same device puts it back into the new process's
  // store (which lives in memory only).
  std::expected<void, std::string> configure_sync(const std::string& url, const std::string& token);
  // vault_open of `vault_dir()`; the answer's `ok` value.
  std::expected<Json, std::string> open_vault();

  // Events printed so far, in order ({"event": name, "payload": value}).
  const std::vector<Json>& events() const { return events_; }
  // Reads the device's lines until `condition` holds (checked before each read) or `within`
  // passes; whether it held.
  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds within);
  // The device's standard error so far.
  std::string stderr_text() const;

  // Closes its input and waits for it to end; the exit status.
  std::optional<int> finish(std::chrono::milliseconds within = 30s);

 private:
  void keep(const std::string& line);

  std::string name_;
  std::filesystem::path home_;
  std::unique_ptr<LineProcess> process_;
  std::vector<Json> events_;
  std::vector<std::string> other_lines_;
  std::optional<std::string> token_;  // set by configure_sync
};

// Asks the device for a cycle and waits (up to `each`) for its end, twice over: an "idle" status
// after a "pulling" one, both printed after the ask. The second cycle began after the first had
// ended, so the device has pulled everything the server held before the call, the journal entries
// of its own uploads included; no status can tell whether another cycle is still to come (an ask
// that came during a cycle wakes one more). Whether both ended in time.
bool settle_sync(Device& d, std::chrono::milliseconds each = 60s);

// A server fault that fails every upload (PUT /v1/file) whose raw query matches the glob `query`
// with a 500 "try later", until the server's faults are cleared: an edit stays the device's own.
FaultSpec refused_uploads(std::string query);

class TwoDevices {
 public:
  enum class ServerKind { InProcess, Executable };
  static constexpr const char* kToken = "token-a";

  explicit TwoDevices(ServerKind kind = ServerKind::InProcess);
  // Starts the server and both devices, each set up for sync with the server (configure_sync); an
  // error text when one does not come up.
  std::expected<void, std::string> start();

  // The in-process server (nullptr for the executable).
  SyncServer* server() { return server_.get(); }
  std::string base_url() const;
  Device& a() { return *a_; }
  Device& b() { return *b_; }

 private:
  ServerKind kind_;
  TempDir root_;
  std::unique_ptr<SyncServer> server_;
  std::unique_ptr<ServerProcess> server_process_;
  std::unique_ptr<Device> a_;
  std::unique_ptr<Device> b_;
};

// One device beside an in-process server that answers `token` (long polls held 300 ms), for flows
// of a single device; the device is finished (exit status 0 expected) when the test ends.
class OneDeviceFlow {
 public:
  explicit OneDeviceFlow(std::string token) : token_(std::move(token)) {}
  // Starts both; an error text when one does not come up.
  std::expected<void, std::string> start_flow();
  void finish_flow();

  std::string url() const { return server->base_url(); }
  std::string vault() const { return device->vault_dir().string(); }
  // <data>/vault-key-<device key id>.txt of the device's vault on this server.
  std::filesystem::path device_key_file() const;

  TempDir root;
  std::unique_ptr<SyncServer> server;
  std::unique_ptr<Device> device;

 private:
  std::string token_;
};

}  // namespace orvik::testing
