/*
 * Reads the updater's JSON configuration, checks it and registers it as application state.
 * parse_config handles structure and types, read_config_checked adds the transport rule and the
 * common error prefix, and read_updater_config stores the result. Keys may be written in camel
 * case or with hyphens; both forms are reduced to the camel-case one before duplicates are
 * detected and values assigned. The first problem found ends the reading with an error text.
 */
#include "updater/config.hpp"

#include <memory>
#include <set>

#include <fmt/format.h>

#include "shell/shell.hpp"
#include "updater/errors.hpp"
#include "updater/url.hpp"
#include "util/json.hpp"
#include "util/json_types.hpp"
#include "util/strict_json.hpp"

namespace orvik::updater {
namespace {

// The camel-case spelling of a key, or nothing for a key of neither spelling.
struct KeyName {
  const char* camel;
  const char* hyphenated;
};

constexpr KeyName kConfigKeys[] = {
    {"endpoints", "endpoints"},
    {"pubkey", "pubkey"},
    {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"},
    {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs"},
    {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames"},
    {"requireSignedVersion", "require-signed-version"},
    {"allowDowngrades", "allow-downgrades"},
    {"windows", "windows"},
};

constexpr KeyName kWindowsKeys[] = {
    {"installMode", "install-mode"},
    {"installerArgs", "installer-args"},
};

// Both allow-downgrades and allowDowngrades return allowDowngrades, so callers compare against one
// spelling. An unknown key gives a null pointer, which must be tested before it is turned into a
// string.
template <size_t N>
const char* camel_of(const KeyName (&table)[N], std::string_view key) {
  for (const auto& k : table) {
    if (key == k.camel || key == k.hyphenated) return k.camel;
  }
  return nullptr;
}

std::expected<bool, std::string> read_flag(const Json& v) { return read_strict_bool(v); }

std::expected<std::vector<std::string>, std::string> read_texts(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type_text(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v) {
    auto text = read_strict_text(item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// The keys are passed in as they were written, because the value has to be fetched under the
// original spelling and not the camel-case one.
std::expected<WindowsConfig, std::string> read_windows(const Json& v, const std::vector<std::string>& keys) {
  if (!v.is_object()) return std::unexpected(invalid_type_text(v, "struct WindowsConfig"));
  WindowsConfig out;
  std::set<std::string> seen;
  for (const auto& key : keys) {
    const char* camel = camel_of(kWindowsKeys, key);
    if (!camel) continue;
    // The set holds camel-case names, so installMode together with install-mode is a duplicate
    // too.
    if (!seen.insert(camel).second) return std::unexpected(fmt::format("duplicate field `{}`", camel));
    const Json& value = v.at(key);
    if (std::string_view(camel) == "installMode") {
      auto mode = read_strict_text(value);
      if (!mode) return std::unexpected(mode.error());
      if (*mode != "passive" && *mode != "basicUi" && *mode != "quiet") {
        return std::unexpected(
            fmt::format("unknown variant `{}`, expected one of `passive`, `basicUi`, `quiet`", *mode));
      }
      out.install_mode = *mode;
    } else {
      // This branch stands for installerArgs, the only other name in kWindowsKeys; a new row there
      // needs a branch of its own.
      auto args = read_texts(value);
      if (!args) return std::unexpected(args.error());
      out.installer_args = std::move(*args);
    }
  }
  return out;
}

}  // namespace

std::expected<Config, std::string> parse_config(std::string_view json_text) {
  auto parsed = parse_json_text(json_text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& root = *parsed;
  if (!root.is_object()) return std::unexpected(invalid_type_text(root, "struct Config"));
  auto keys = object_keys_by_path(json_text);
  if (!keys) return std::unexpected(std::string("the configuration could not be read"));

  Config config;
  std::set<std::string> seen;
  // The empty path selects the keys of the root object.
  for (const auto& key : (*keys)[""]) {
    const char* camel = camel_of(kConfigKeys, key);
    if (!camel) continue;  // unknown keys are ignored
    if (!seen.insert(camel).second) return std::unexpected(fmt::format("duplicate field `{}`", camel));
    const Json& value = root.at(key);
    const std::string_view name = camel;
    if (name == "endpoints") {
      auto texts = read_texts(value);
      if (!texts) return std::unexpected(texts.error());
      for (const auto& text : *texts) {
        auto url = parse_absolute_url(text);
        if (!url) return std::unexpected(url.error());
        // The parsed form of the address is stored, not the text from the file, so fill_endpoint
        // later works on that form.
        config.endpoints.push_back(url->text);
      }
    } else if (name == "pubkey") {
      auto text = read_strict_text(value);
      if (!text) return std::unexpected(text.error());
      config.pubkey = std::move(*text);
    } else if (name == "windows") {
      if (value.is_null()) continue;
      // The nested keys are filed under the path of the key as written, here /windows.
      auto windows = read_windows(value, (*keys)["/" + json_path_segment(key)]);
      if (!windows) return std::unexpected(windows.error());
      config.windows = std::move(*windows);
    } else {
      // The remaining names are all flags. A new flag needs both a row in kConfigKeys and a line
      // below; with the row alone its value would be type-checked and then dropped.
      auto flag = read_flag(value);
      if (!flag) return std::unexpected(flag.error());
      if (name == "dangerousInsecureTransportProtocol") config.dangerous_insecure_transport_protocol = *flag;
      else if (name == "dangerousAcceptInvalidCerts") config.dangerous_accept_invalid_certs = *flag;
      else if (name == "dangerousAcceptInvalidHostnames") config.dangerous_accept_invalid_hostnames = *flag;
      else if (name == "requireSignedVersion") config.require_signed_version = *flag;
      else if (name == "allowDowngrades") config.allow_downgrades = *flag;
    }
  }
  // Tests that the key is present, not what it contains. Missing endpoints pass here and are
  // reported by check_for_update instead.
  if (!seen.contains("pubkey")) return std::unexpected(std::string("missing field `pubkey`"));
  return config;
}

std::expected<Config, std::string> read_config_checked(std::string_view json_text) {
  auto wrap = [](std::string_view why) {
    return std::unexpected(fmt::format("Error deserializing 'plugins.{}' within your Vessa configuration: {}",
                                       "updater", why));
  };
  auto config = parse_config(json_text);
  if (!config) return wrap(config.error());
  // Unless the configuration opts out, one endpoint with another scheme, such as http, rejects the
  // whole configuration.
  if (!config->dangerous_insecure_transport_protocol) {
    for (const auto& endpoint : config->endpoints) {
      auto url = parse_absolute_url(endpoint);
      if (!url || url->scheme != "https") return wrap(kInsecureEndpointText);
    }
  }
  return config;
}

// The state is registered only after every check has passed, so a refused configuration leaves the
// application state unchanged.
std::expected<void, std::string> read_updater_config(AppHandle& app, std::string_view json_text) {
  auto config = read_config_checked(json_text);
  if (!config) return std::unexpected(config.error());
  auto state = std::make_shared<UpdaterState>();
  // Copied before the configuration is moved on the next line; in the other order the windows part
  // would already be moved from.
  state->installer_args = config->windows ? config->windows->installer_args : std::vector<std::string>{};
  state->config = std::move(*config);
  app.state().manage(state);
  return {};
}

}  // namespace orvik::updater
