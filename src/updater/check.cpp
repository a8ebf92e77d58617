/*
 * Asks the configured endpoints for a release manifest and turns the first usable one into an
 * Update, or into nothing when there is no newer release. read_check_args checks only the types of
 * the caller's arguments; check_for_update validates their content and the local environment
 * before the first request goes out. It then fills in each address, fetches, reads the manifest,
 * compares versions and picks the download for this platform. The signature is only carried along
 * here, and update_metadata gives the caller a JSON view of the result.
 */
#include "updater/check.hpp"

#include <cctype>

#include <fmt/format.h>

#include "platform/executable.hpp"
#include "updater/url.hpp"
#include "util/json_types.hpp"
#include "util/strict_json.hpp"

namespace orvik::updater {
namespace {

UpdaterError bad_arg(std::string_view key, std::string_view why) {
  return error_with(ErrorKind::Json, fmt::format("invalid args `{}` for command `check`: {}", key, why));
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again and the loop ends. The pattern must not be empty, or the search would match
// forever.
void check_replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// HTTP header names ignore case. The casts matter because tolower is undefined for negative char
// values.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// Fixed at compile time: a 32-bit x86 build reports x86 even on a 64-bit machine.
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// A failed lookup of the executable is stored, not raised; check_for_update reports it. The
// operating system and bundle type keep their defaults.
CheckEnvironment this_environment(std::string current_version) {
  CheckEnvironment env;
  env.current_version = std::move(current_version);
  env.executable = executable_path();
  env.arch = std::string(build_arch());
  return env;
}

// A null value counts as absent and unknown keys are ignored. Arguments that are no object at all
// are reported under headers, the first key.
std::expected<CheckRequest, UpdaterError> read_check_args(const Json& args) {
  CheckRequest request;
  if (!args.is_object()) return std::unexpected(bad_arg("headers", invalid_type_text(args, "a map")));
  if (auto it = args.find("headers"); it != args.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(bad_arg("headers", invalid_type_text(*it, "a sequence")));
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return std::unexpected(bad_arg("headers", "expected a list of [name, value] pairs of strings"));
      }
      request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  if (auto it = args.find("timeout"); it != args.end() && !it->is_null()) {
    // The number may be stored as signed or unsigned, so both are accepted as long as it is not
    // negative; a fraction such as 5.0 is refused.
    const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0);
    if (!whole) return std::unexpected(bad_arg("timeout", invalid_type_text(*it, "u64")));
    // The argument is in milliseconds: 1500 means one and a half seconds.
    request.timeout = std::chrono::milliseconds(it->get<uint64_t>());
  }
  if (auto it = args.find("proxy"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(bad_arg("proxy", invalid_type_text(*it, "a string")));
    request.proxy = it->get<std::string>();
  }
  if (auto it = args.find("target"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(bad_arg("target", invalid_type_text(*it, "a string")));
    request.target = it->get<std::string>();
  }
  return request;
}

// Version 1.2.0+5 becomes 1.2.0%2B5, since a bare plus can be read as a space in a query. Bytes
// from 128 up are encoded one by one, so a two-byte character gives two escapes.
std::string encode_version(std::string_view version) {
  std::string out;
  for (char c : version) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || u >= 128 || c == '+') {
      out += fmt::format("%{:02X}", u);
    } else {
      out += c;
    }
  }
  return out;
}

// With target linux and encoded version 1.0.0%2B2, /{{target}}/{{current_version}} becomes
// /linux/1.0.0%2B2. Only the version arrives encoded; the other values are inserted as given. The
// replacements run in sequence, so a placeholder inside an inserted value is filled by a later
// line.
std::string fill_endpoint(std::string url, std::string_view encoded_version, std::string_view target,
                          std::string_view arch, std::string_view bundle_type) {
  check_replace_all(url, "%7B%7Bcurrent_version%7D%7D", encoded_version);
  check_replace_all(url, "%7B%7Btarget%7D%7D", target);
  check_replace_all(url, "%7B%7Barch%7D%7D", arch);
  check_replace_all(url, "%7B%7Bbundle_type%7D%7D", bundle_type);
  check_replace_all(url, "{{current_version}}", encoded_version);
  check_replace_all(url, "{{target}}", target);
  check_replace_all(url, "{{arch}}", arch);
  check_replace_all(url, "{{bundle_type}}", bundle_type);
  return url;
}

// /Applications/A.app/Contents/MacOS/a gives /Applications/A.app, while /opt/a/bin gives /opt/a.
std::expected<std::filesystem::path, UpdaterError> extract_path_of(const std::filesystem::path& executable) {
  if (!executable.has_parent_path()) return std::unexpected(fixed_error(ErrorKind::ExtractPath));
  std::filesystem::path folder = executable.parent_path();
  if (folder.string().find("Contents/MacOS") != std::string::npos) {
    for (int i = 0; i < 2; ++i) {
      // The root is its own parent, so both tests are needed to notice that the path has run out.
      // Contents/MacOS/a fails on the second step, as Contents has no parent.
      if (!folder.has_parent_path() || folder.parent_path() == folder) {
        return std::unexpected(fixed_error(ErrorKind::ExtractPath));
      }
      folder = folder.parent_path();
    }
  }
  return folder;
}

std::expected<std::optional<Update>, UpdaterError> check_for_update(const UpdaterState& state,
                                                                    const CheckEnvironment& env,
                                                                    const CheckRequest& request) {
  const Config config = state.config;
  if (config.endpoints.empty()) return std::unexpected(fixed_error(ErrorKind::NoEndpoints));
  auto current = parse_version(env.current_version);
  if (!current) return std::unexpected(error_with(ErrorKind::Version, current.error()));
  if (!env.executable) return std::unexpected(error_with(ErrorKind::Io, env.executable.error()));
  auto extract_path = extract_path_of(*env.executable);
  if (!extract_path) return std::unexpected(extract_path.error());

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) return std::unexpected(error_with(ErrorKind::HttpRequest, std::string(kInvalidHeaderNameText)));
    if (!valid_header_value(value)) {
      return std::unexpected(error_with(ErrorKind::HttpRequest, std::string(kInvalidHeaderValueText)));
    }
    // A repeated name drops the earlier pair whatever its case: X-A: 1 followed by x-a: 2 sends
    // only the second.
    std::erase_if(headers, [&](const auto& h) { return same_name(h.first, name); });
    headers.emplace_back(name, value);
  }
  if (request.proxy) {
    // Parsed only to reject a bad address early; the settings receive the text as the caller gave
    // it.
    auto proxy = parse_absolute_url(*request.proxy);
    if (!proxy) return std::unexpected(error_with(ErrorKind::Url, proxy.error()));
  }
  // This value fills the {{target}} placeholder. Without a requested target it is just the system
  // name, not the longer key used to look up a platform below.
  const std::string target = request.target.value_or(env.os);

  HttpSettings settings;
  settings.timeout = request.timeout;
  settings.proxy = request.proxy;
  settings.accept_invalid_certs = config.dangerous_accept_invalid_certs;
  settings.accept_invalid_hostnames = config.dangerous_accept_invalid_hostnames;
  // Accept goes into a copy, so the headers stored in the Update stay those of the caller.
  HeaderList to_send = headers;
  if (!has_header(to_send, "Accept")) to_send.emplace_back("Accept", "application/json");

  // Holds the latest transport or manifest failure, and is cleared once an endpoint delivers a
  // readable manifest.
  std::optional<UpdaterError> last_error;
  std::optional<ReleaseManifest> release;
  OrderedJson raw;
  const std::string encoded = encode_version(env.current_version);
  for (const auto& endpoint : config.endpoints) {
    const std::string filled = fill_endpoint(endpoint, encoded, target, env.arch, env.bundle_type);
    auto url = parse_absolute_url(filled);
    if (!url) return std::unexpected(error_with(ErrorKind::Url, url.error()));
    std::string body;
    constexpr std::string_view kRefused = "status outside 200-299";
    auto head = http_get_streaming(
        url->text, to_send, settings,
        [&](const ResponseHead& h) -> std::optional<std::string> {
          // Returning a text here stops the transfer, and the loop recognises that by
          // stopped_by_caller.
          if (h.status < 200 || h.status > 299) return std::string(kRefused);
          return std::nullopt;
        },
        [&](std::string_view piece) -> std::optional<std::string> {
          body.append(piece);
          return std::nullopt;
        });
    if (!head) {
      if (head.error().stopped_by_caller) continue;  // another status: the next endpoint, nothing remembered
      last_error = error_with(ErrorKind::HttpClient, head.error().text);
      continue;
    }
    if (head->status == 204) return std::optional<Update>();
    auto parsed = parse_json_text(body);
    if (!parsed) {
      return std::unexpected(error_with(ErrorKind::HttpClient, fmt::format("error decoding response body: {}", parsed.error())));
    }
    auto keys = object_keys_by_path(body);
    auto manifest = keys ? read_manifest(*parsed, *keys) : std::unexpected(std::string("the manifest could not be read"));
    if (!manifest) {
      last_error = error_with(ErrorKind::Json, manifest.error());
      continue;
    }
    last_error.reset();
    release = std::move(*manifest);
    raw = parse_ordered_json_text(body).value_or(OrderedJson());
    break;
  }
  // A remembered failure takes precedence. If an endpoint times out and the next answers 404, the
  // timeout is reported; ReleaseNotFound remains for the case where every endpoint answered with a
  // refused status.
  if (last_error) return std::unexpected(*last_error);
  if (!release) return std::unexpected(fixed_error(ErrorKind::ReleaseNotFound));

  // Used only after the platform lookup, so a manifest without this platform is an error even when
  // its version is not newer.
  const bool newer = is_update(*current, release->version, config.allow_downgrades);

  std::string download_url;
  std::string signature;
  if (release->platforms) {
    const PlatformEntry* entry = nullptr;
    // A target named by the caller must match a key exactly; there is no fallback.
    if (request.target) {
      auto it = release->platforms->find(*request.target);
      if (it == release->platforms->end()) return std::unexpected(platform_not_found(*request.target));
      entry = &it->second;
    } else {
      const std::string full = fmt::format("{}-{}-{}", env.os, env.arch, env.bundle_type);
      const std::string plain = fmt::format("{}-{}", env.os, env.arch);
      // The more specific key wins: linux-x86_64-app is tried before linux-x86_64.
      for (const auto& key : {full, plain}) {
        if (auto it = release->platforms->find(key); it != release->platforms->end()) {
          entry = &it->second;
          break;
        }
      }
      if (!entry) return std::unexpected(fallback_platforms_not_found(full, plain));
    }
    download_url = entry->url;
    signature = entry->signature;
  } else {
    // Relies on read_manifest accepting a manifest without platforms only if it has both url and
    // signature; an empty optional here would be undefined behaviour.
    download_url = *release->url;
    signature = *release->signature;
  }
  if (!newer) return std::optional<Update>();

  Update update;
  update.config = config;
  update.current_version = env.current_version;
  update.target = target;
  update.extract_path = *extract_path;
  update.version = release->version;
  update.date = release->pub_date;
  update.download_url = std::move(download_url);
  update.body = release->notes;
  update.signature = std::move(signature);
  update.raw_json = std::move(raw);
  update.proxy = request.proxy;
  update.accept_invalid_certs = config.dangerous_accept_invalid_certs;
  update.accept_invalid_hostnames = config.dangerous_accept_invalid_hostnames;
  update.headers = std::move(headers);
  update.installer_args = state.installer_args;
  return std::optional<Update>(std::move(update));
}

// A release without a date or notes gives null for them, but a date that cannot be formatted fails
// the whole answer.
std::expected<OrderedJson, UpdaterError> update_metadata(uint32_t rid, const Update& update) {
  OrderedJson out = OrderedJson::object();
  out["rid"] = rid;
  out["currentVersion"] = update.current_version;
  out["version"] = update.version.text();
  if (update.date) {
    auto date = format_rfc3339(*update.date);
    if (!date) return std::unexpected(fixed_error(ErrorKind::FormatDate));
    out["date"] = *date;
  } else {
    out["date"] = nullptr;
  }
  out["body"] = update.body ? OrderedJson(*update.body) : OrderedJson(nullptr);
  out["rawJson"] = update.raw_json;
  return out;
}

}  // namespace orvik::updater
