// The updater's configuration (the object under `plugins` then `updater` of the compiled-in
// context), its checks, and the state every updater command reads.
//
// Every key has a camel-case and a hyphenated spelling; giving both counts as the key twice.
// Unknown keys are ignored. The state is made once at start-up and only read afterwards.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {
class AppHandle;
}

namespace orvik::updater {

struct WindowsConfig {
  std::optional<std::string> install_mode;  // "quiet", "basicUi" or "passive"
  std::vector<std::string> installer_args;
};

struct Config {
  std::vector<std::string> endpoints;  // absolute URLs, asked in order
  std::string pubkey;                  // base64 of a minisign public-key file
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  bool require_signed_version = false;
  bool allow_downgrades = false;
  std::optional<WindowsConfig> windows;  // kept, not used on this system
};

struct UpdaterState {
  Config config;
  std::vector<std::string> installer_args;  // the configuration's, nothing added
};

// Reads the JSON text of the object into a Config: "duplicate field `<key>`" (the camel-case
// spelling), "missing field `pubkey`", the JSON reader's texts for wrong types, the URL reader's
// for an endpoint that is not an absolute URL, "unknown variant ..." for an install mode.
std::expected<Config, std::string> parse_config(std::string_view json_text);

// parse_config, then the transport rule: unless insecure transport is allowed every endpoint's
// scheme is "https". Errors come wrapped as the start-up message
// "Error deserializing 'plugins.updater' within your Vessa configuration: <why>".
std::expected<Config, std::string> read_config_checked(std::string_view json_text);

// Reads and checks the configuration and keeps the UpdaterState in the shell's state store; the
// error is the start-up message above.
std::expected<void, std::string> read_updater_config(AppHandle& app, std::string_view json_text);

}  // namespace orvik::updater
