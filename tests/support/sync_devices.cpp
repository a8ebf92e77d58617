/*
 * Drives sync flows by exchanging JSON lines with device processes. A request goes out through
 * send, which reads lines until one holds "ok" or "err"; whatever else arrives passes through
 * keep, which stores events in order. wait_for and finish feed the same store, so an event is not
 * lost by arriving during another call. The two harnesses start a server first, then devices;
 * TwoDevices also configures them, while OneDeviceFlow leaves configure_sync to the flow.
 */
#include "support/sync_devices.hpp"

#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "util/digest.hpp"
#include "util/hex.hpp"
#include "support/test_paths.hpp"

namespace orvik::testing {

Device::Device(std::string name, std::filesystem::path home) : name_(std::move(name)), home_(std::move(home)) {}

Device::~Device() = default;

std::expected<void, std::string> Device::start() {
  std::error_code ec;
  std::filesystem::create_directories(home_, ec);
  auto process = LineProcess::start({ORVIK_CMD_EXE},
                                    {"HOME=" + home_.string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                                     "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                     "XDG_CONFIG_HOME=" + (home_ / "config").string()},
                                    home_ / "stderr.log");
  if (!process) return std::unexpected(name_ + ": " + process.error());
  process_ = std::move(*process);
  // Empty on a first start, since only a successful configure_sync sets it. On a restart the new
  // process gets the token before start returns, so no later command runs without it. Events from
  // the earlier process stay in events_.
  if (token_) {
    auto seeded = send(Json{{"secret",
                             {{"op", "set"},
                              {"service", "biz.orvik.archive.sync"},
                              {"account", "token"},
                              {"hex", to_hex(*token_)}}}});
    if (!seeded || !seeded->contains("ok")) return std::unexpected(name_ + ": the token could not be put back");
  }
  return {};
}

std::expected<void, std::string> Device::configure_sync(const std::string& url, const std::string& token) {
  auto answer = command("sync_config_set", Json{{"mode", "server"},
                                                {"url", url},
                                                {"token", token},
                                                {"device", name_},
                                                {"folder", vault_dir().string()}});
  if (!answer) return std::unexpected(answer.error());
  if (!answer->contains("ok")) return std::unexpected(name_ + ": sync_config_set: " + answer->dump());
  token_ = token;
  return {};
}

// Only a JSON object with an "event" member becomes an event; plain text, broken JSON and other
// objects go to other_lines_ instead of failing the caller.
void Device::keep(const std::string& line) {
  auto parsed = line.starts_with("{") ? parse_json_text(line) : std::expected<Json, std::string>(std::unexpected(""));
  if (parsed && parsed->is_object() && parsed->contains("event")) events_.push_back(std::move(*parsed));
  else other_lines_.push_back(line);
}

std::expected<Json, std::string> Device::command(const std::string& name, const Json& args,
                                                 std::chrono::milliseconds within) {
  return send(Json{{"cmd", name}, {"args", args}}, within);
}

std::expected<Json, std::string> Device::send(const Json& request, std::chrono::milliseconds within) {
  if (!process_) return std::unexpected(name_ + ": not started");
  const std::string name = request.contains("cmd") ? request["cmd"].dump() : request.dump();
  if (!process_->send_line(request.dump())) return std::unexpected(name_ + ": cannot send " + name);
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // The limit covers the whole exchange, not each line: if events have used 12 s of 30 s, the
    // next read gets at most 18 s. A device that keeps printing events therefore cannot stretch
    // the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(name_ + ": no answer to " + name);
    auto line = process_->read_line(left);
    if (!line) return std::unexpected(name_ + ": no answer to " + name + "; stderr: " + stderr_text());
    if (line->starts_with("{")) {
      auto parsed = parse_json_text(*line);
      // The answer is not matched to its request by any id; the first "ok" or "err" line counts.
      // Requests must therefore go one at a time.
      if (parsed && parsed->is_object() && (parsed->contains("ok") || parsed->contains("err"))) return *parsed;
    }
    keep(*line);
  }
}

std::expected<Json, std::string> Device::open_vault() {
  auto answer = command("vault_open", Json{{"path", vault_dir().string()}});
  if (answer && !answer->contains("ok")) answer = std::unexpected(name_ + ": vault_open: " + answer->dump());
  // Most callers only assert that the open worked; its reason goes into the test's output here.
  if (!answer) {
    std::cerr << name_ << ": the vault did not open: " << answer.error() << '\n';
    return answer;
  }
  return (*answer)["ok"];
}

bool Device::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (condition()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !process_) return false;
    // Reads are cut into slices of at most 50 ms so that the condition is tested again even when
    // the device prints nothing, as when it depends on the server's state. With 20 ms left, the
    // slice is 20 ms.
    if (auto line = process_->read_line(std::min(left, std::chrono::milliseconds(50)))) keep(*line);
  }
}

std::string Device::stderr_text() const {
  std::ifstream in(home_ / "stderr.log");
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<int> Device::finish(std::chrono::milliseconds within) {
  if (!process_) return std::nullopt;
  process_->close_input();
  // Lines printed before it ends are still kept.
  while (auto line = process_->read_line(within)) keep(*line);
  return process_->wait(within);
}

bool settle_sync(Device& d, std::chrono::milliseconds each) {
  // Collects the states of all sync-status events kept so far. The list only grows, so an index
  // taken earlier still marks the same place later.
  auto statuses = [&d] {
    std::vector<std::string> out;
    for (const auto& e : d.events())
      if (e["event"] == "sync-status") out.push_back(e["payload"]["state"].get<std::string>());
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    // Must be counted before sync_now is sent: command keeps events that arrive ahead of its
    // answer, and a "pulling" among them would otherwise fall before the mark and be missed.
    const size_t before = statuses().size();
    auto answer = d.command("sync_now");
    if (!answer || !answer->contains("ok")) return false;
    const bool ended = d.wait_for(
        [&] {
          const auto states = statuses();
          bool pulling = false;
          // With before = 4 and new states "idle", "pulling", "idle", the first "idle" is passed
          // over because no "pulling" precedes it; the third ends the round. This keeps the tail
          // of an earlier cycle from counting as the end of this one.
          for (size_t i = before; i < states.size(); ++i) {
            pulling = pulling || states[i] == "pulling";
            if (pulling && states[i] == "idle") return true;
          }
          return false;
        },
        each);
    if (!ended) return false;
  }
  return true;
}

FaultSpec refused_uploads(std::string query) {
  FaultSpec refuse;
  refuse.method = "PUT";
  refuse.path = "/v1/file";
  refuse.query = std::move(query);
  refuse.count = 1000;
  refuse.status = 500;
  refuse.body = R"({"error":"try later"})";
  return refuse;
}

TwoDevices::TwoDevices(ServerKind kind) : kind_(kind) {}

std::expected<void, std::string> TwoDevices::start() {
  if (kind_ == ServerKind::InProcess) {
    SyncServerOptions options;
    options.tokens = {kToken};
    options.hold_cap_ms = 500;
    server_ = std::make_unique<SyncServer>(options);
    if (auto port = server_->start(); !port) return std::unexpected(port.error());
  } else {
    // Given the same token and hold cap as the in-process server, so a flow meets the same
    // settings with either kind.
    auto server = ServerProcess::start(root_.path(), {"--token", kToken, "--hold-cap-ms", "500"});
    if (!server) return std::unexpected(server.error());
    server_process_ = std::move(*server);
  }
  a_ = std::make_unique<Device>("a", root_ / "a");
  b_ = std::make_unique<Device>("b", root_ / "b");
  // The server is already up here, because base_url needs its port; each device must be running
  // before configure_sync can send it a command.
  for (Device* device : {a_.get(), b_.get()}) {
    if (auto started = device->start(); !started) return started;
    if (auto configured = device->configure_sync(base_url(), kToken); !configured) return configured;
  }
  return {};
}

// Needs a server brought up by start(): exactly one of the two pointers is set then, and both are
// null before.
std::string TwoDevices::base_url() const {
  return server_ ? server_->base_url() : server_process_->base_url();
}

std::expected<void, std::string> OneDeviceFlow::start_flow() {
  SyncServerOptions options;
  options.tokens = {token_};
  options.hold_cap_ms = 300;
  server = std::make_unique<SyncServer>(options);
  if (auto started = server->start(); !started) return std::unexpected(started.error());
  device = std::make_unique<Device>("desk", root.path() / "desk");
  return device->start();
}

void OneDeviceFlow::finish_flow() {
  if (device) {
    // A device that was created but never started gives no status, which also fails the
    // expectation. EXPECT records the failure and lets the teardown go on.
    EXPECT_EQ(device->finish(), 0);
  }
}

std::filesystem::path OneDeviceFlow::device_key_file() const {
  // The id is the first 12 hex digits of SHA-256 over "url|vault". The URL includes the server's
  // port, so the name changes with the port, and both server and device must exist when this is
  // called.
  return device->data_dir() / ("vault-key-" + sha256_hex(url() + "|" + vault()).substr(0, 12) + ".txt");
}

}  // namespace orvik::testing
