// Asking the update servers whether a newer release exists, and the update a check finds.
//
// The endpoints are asked in order; each address may hold "{{current_version}}", "{{target}}",
// "{{arch}}" and "{{bundle_type}}" (also in their percent-encoded forms). A 204 answer ends the
// check with nothing to install; a 2xx manifest is read and the first good one wins; transport
// errors and unreadable manifests of earlier endpoints are forgotten once a later one answers well;
// a body that is not JSON, a bad proxy, header or address stops the check at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updater/config.hpp"
#include "updater/errors.hpp"
#include "updater/http.hpp"
#include "updater/manifest.hpp"
#include "updater/semver.hpp"
#include "util/json.hpp"

namespace orvik::updater {

// Where the check runs: the running version, the executable read at start, and the platform.
struct CheckEnvironment {
  std::string current_version;
  std::expected<std::filesystem::path, std::string> executable = std::unexpected(std::string("unknown"));
  std::string os = "linux";
  std::string arch;                 // of the build: "x86_64", "aarch64", ...
  std::string bundle_type = "app";  // the application bundle
};

// The build's architecture name.
std::string_view build_arch();
// The environment of this process for the running version.
CheckEnvironment this_environment(std::string current_version);

// The check's own arguments.
struct CheckRequest {
  HeaderList headers;  // later pairs replace earlier ones of the same name
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<std::string> proxy;
  std::optional<std::string> target;
};

// The update a check found; `download` and the install read it.
struct Update {
  Config config;
  std::string current_version;
  std::string target;
  std::filesystem::path extract_path;
  Version version;
  std::optional<DateTime> date;
  std::string download_url;
  std::optional<std::string> body;
  std::string signature;
  OrderedJson raw_json;  // the manifest as the server sent it
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<std::string> proxy;
  bool no_proxy = false;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  HeaderList headers;  // the check's, without the automatic Accept header
  std::vector<std::string> installer_args;
};

// Reads the command's argument object ({headers, timeout, proxy, target}, all optional); a wrong
// type fails with "invalid args `<key>` for command `<command>`: <why>".
std::expected<CheckRequest, UpdaterError> read_check_args(const Json& args);

// The percent-encoded form of the version in an address: bytes 0-31, 127, "+" and 128 and above.
std::string encode_version(std::string_view version);
// The address with the placeholders replaced (encoded forms first, then the plain ones).
std::string fill_endpoint(std::string url, std::string_view encoded_version, std::string_view target,
                          std::string_view arch, std::string_view bundle_type);
// The bundle an install replaces: the executable's folder, two levels further up when its path
// holds "Contents/MacOS".
std::expected<std::filesystem::path, UpdaterError> extract_path_of(const std::filesystem::path& executable);

// The whole check. Nothing when there is no update.
std::expected<std::optional<Update>, UpdaterError> check_for_update(const UpdaterState& state,
                                                                    const CheckEnvironment& env,
                                                                    const CheckRequest& request);

// The check's answer for an update kept under `rid`: {rid, currentVersion, version, date, body,
// rawJson}.
std::expected<OrderedJson, UpdaterError> update_metadata(uint32_t rid, const Update& update);

}  // namespace orvik::updater
